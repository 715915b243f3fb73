// The three choices of a batch written to a folder, shown in the settings panel and in the output
// folder dialog: each place draws its own boxes and words, the rule between them is one.
import type { ComponentType } from 'react';
import type { CompressionSettings } from '../../stores/settings';

export interface OptionProps {
  checked: boolean;
  onChange: (v: boolean) => void;
  title: string;
  hint: string;
}

/** Title and hint of each choice. */
export interface FolderOptionTexts {
  preserve: [string, string];
  emptyFolders: [string, string];
  copyUnchanged: [string, string];
}

export function FolderOptions({
  settings,
  onChange,
  texts,
  Option,
}: {
  settings: CompressionSettings;
  onChange: (changes: Partial<CompressionSettings>) => void;
  texts: FolderOptionTexts;
  Option: ComponentType<OptionProps>;
}) {
  const preserve = settings.preserveFolderStructure !== false;
  return (
    <>
      <Option
        title={texts.preserve[0]}
        hint={texts.preserve[1]}
        checked={preserve}
        onChange={(v) => onChange({ preserveFolderStructure: v })}
      />
      {/* Empty folders only exist where the structure is kept. */}
      {preserve && (
        <Option
          title={texts.emptyFolders[0]}
          hint={texts.emptyFolders[1]}
          checked={settings.includeEmptyFolders !== false}
          onChange={(v) => onChange({ includeEmptyFolders: v })}
        />
      )}
      <Option
        title={texts.copyUnchanged[0]}
        hint={texts.copyUnchanged[1]}
        checked={settings.copyUncompressed !== false}
        onChange={(v) => onChange({ copyUncompressed: v })}
      />
    </>
  );
}
