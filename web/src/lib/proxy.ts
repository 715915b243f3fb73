// A proxy address may carry a user name and password; anything shown of it hides them.

/** The address with its user information replaced by "***", e.g. "http://***@proxy:8080". */
export function maskProxy(text: string): string {
  return text.replace(/^(\s*(?:[a-z][a-z0-9+.-]*:\/\/)?)[^@/\s]*@/i, '$1***@');
}
