// The spinner a lazily loaded page shows while it loads.
export function Spinner() {
  return (
    <div className="flex min-h-[50vh] items-center justify-center" data-testid="page-loading">
      <div className="h-8 w-8 animate-spin rounded-full border-4 border-indigo-200 border-t-indigo-600" />
    </div>
  );
}
