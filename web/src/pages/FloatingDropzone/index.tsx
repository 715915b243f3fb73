// The drop zone's own window; its full behaviour comes with its screen.
export default function FloatingDropzone() {
  return (
    <div data-testid="page-floating-dropzone" className="flex h-full w-full items-center justify-center p-3">
      <div className="flex h-full w-full flex-col items-center justify-center rounded-3xl border-2 border-dashed border-indigo-300 bg-slate-900/90 text-white shadow-2xl">
        <div className="text-sm font-semibold">Drop Files to Compress</div>
      </div>
    </div>
  );
}
