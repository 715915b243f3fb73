import { getRuntimeVersions } from '../lib/bridge';

// Three lines from the bridge's runtime versions: the desktop shell, the web view and the script backend.
export default function Versions() {
  const [backend, webView, shell] = getRuntimeVersions();
  const lines = [
    ['Runtime', shell.value],
    ['WebView', webView.value],
    ['Backend', backend.value],
  ];
  return (
    <div data-testid="page-versions" className="p-8">
      <h1 className="mb-4 text-xl font-bold text-slate-800">Versions</h1>
      <ul className="space-y-1 font-mono text-sm text-slate-800">
        {lines.map(([label, value]) => (
          <li key={label}>
            {label}: {value}
          </li>
        ))}
      </ul>
    </div>
  );
}
