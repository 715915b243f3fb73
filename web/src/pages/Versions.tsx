import { getRuntimeVersions } from '../lib/bridge';

export default function Versions() {
  return (
    <div data-testid="page-versions" className="p-8">
      <h1 className="mb-4 text-xl font-bold text-slate-800">Versions</h1>
      <dl className="grid grid-cols-[max-content_1fr] gap-x-6 gap-y-2 text-sm">
        {getRuntimeVersions().map((v) => (
          <div key={v.label} className="contents">
            <dt className="text-slate-500">{v.label}</dt>
            <dd className="font-mono text-slate-800">{v.value}</dd>
          </div>
        ))}
      </dl>
    </div>
  );
}
