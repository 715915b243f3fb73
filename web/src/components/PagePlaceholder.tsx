// Stands in for a screen that is not built yet.
export function PagePlaceholder({ title, testId }: { title: string; testId: string }) {
  return (
    <div data-testid={testId} className="flex min-h-[50vh] flex-col items-center justify-center gap-2 p-8 text-slate-500">
      <h1 className="text-xl font-bold text-slate-800">{title}</h1>
      <p className="text-sm">This screen is coming soon.</p>
    </div>
  );
}

export function Spinner() {
  return (
    <div className="flex min-h-[50vh] items-center justify-center" data-testid="page-loading">
      <div className="h-8 w-8 animate-spin rounded-full border-4 border-indigo-200 border-t-indigo-600" />
    </div>
  );
}
