// The settings panel's preview of the renaming rules on one file name.
export interface RenameOptions {
  enabled?: boolean;
  prefix?: string;
  suffix?: string;
  replaceFrom?: string;
  replaceTo?: string;
}

function replaceAll(base: string, find: string, to: string): string {
  try {
    return base.replace(new RegExp(find, 'g'), to);
  } catch {
    // Not a valid pattern: every plain occurrence.
    return base.split(find).join(to);
  }
}

export function previewRename(name: string, options: RenameOptions | null | undefined): string {
  if (!options || !options.enabled) return name;
  const dot = name.lastIndexOf('.');
  if (dot < 0) return name;
  let base = name.slice(0, dot);
  const ext = name.slice(dot);
  const find = options.replaceFrom ?? '';
  const to = options.replaceTo ?? '';
  if (find && to) base = replaceAll(base, find, to);
  return `${options.prefix ?? ''}${base}${options.suffix ?? ''}${ext}`;
}
