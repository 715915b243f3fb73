// Lint rules of the page: the recommended JavaScript and TypeScript sets plus React's hooks rules.
import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import tseslint from 'typescript-eslint';

export default tseslint.config(
  { ignores: ['node_modules/'] },
  js.configs.recommended,
  tseslint.configs.recommended,
  {
    files: ['**/*.{ts,tsx}'],
    extends: [reactHooks.configs.flat.recommended],
    rules: {
      // A leading underscore marks a value that is taken apart and deliberately left unused.
      '@typescript-eslint/no-unused-vars': [
        'error',
        { argsIgnorePattern: '^_', varsIgnorePattern: '^_', destructuredArrayIgnorePattern: '^_' },
      ],
    },
  },
  {
    // lib holds the page's rules and shared types, below the stores, components and pages that use
    // them: nothing in it imports upwards, types included, so no import circle runs through it.
    files: ['src/lib/**/*.{ts,tsx}'],
    rules: {
      'no-restricted-imports': [
        'error',
        {
          patterns: [
            {
              regex: '^(\\.\\./)+(stores|components|pages)(/|$)',
              message: 'lib lies below the stores, components and pages: move what both need into lib.',
            },
          ],
        },
      ],
    },
  },
  {
    // The scripts the desktop shell injects into its windows, embedded into the program at build
    // time: classic scripts in the browser, where the shell writes each __NAME__ as a JSON value.
    files: ['shell-scripts/**/*.js'],
    languageOptions: {
      sourceType: 'script',
      globals: {
        window: 'readonly',
        document: 'readonly',
        console: 'readonly',
        location: 'readonly',
        CustomEvent: 'readonly',
        __LABEL__: 'readonly',
        __VIDEO_BASE__: 'readonly',
        __VIDEO_EXTENSIONS__: 'readonly',
        __ORIGINS__: 'readonly',
      },
    },
    rules: {
      '@typescript-eslint/no-unused-vars': ['error', { caughtErrorsIgnorePattern: '^_' }],
    },
  },
);
