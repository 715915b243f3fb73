// The "AI Assistants (MCP)" tab: the snippet an assistant's configuration needs to start the program
// as a tool server. Nothing here talks to that server.
import { useEffect, useState } from 'react';
import type { ToastApi } from '../../components/toast/ToastProvider';
import { Card } from '../../components/controls';
import { TabHeader } from './GeneralTab';

export function programPath(platform: string): string {
  if (platform === 'win32') return 'C:\\Program Files\\Quorvane\\Quorvane.exe';
  if (platform === 'darwin') return '/Applications/Quorvane.app/Contents/MacOS/Quorvane';
  return 'quorvane';
}

export function mcpSnippet(platform: string): string {
  return JSON.stringify(
    { mcpServers: { quorvane: { command: programPath(platform), args: ['--mcp-server'] } } },
    null,
    2,
  );
}

export function McpTab({ platform, toast }: { platform: string; toast: ToastApi }) {
  const [copied, setCopied] = useState(false);
  const snippet = mcpSnippet(platform);
  useEffect(() => {
    if (!copied) return;
    const t = window.setTimeout(() => setCopied(false), 2000);
    return () => window.clearTimeout(t);
  }, [copied]);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(snippet);
    } catch (e) {
      console.error('Failed to copy the configuration:', e);
      return;
    }
    setCopied(true);
    toast.success('MCP configuration copied to clipboard.', { title: 'JSON Copied' });
  };
  return (
    <div data-testid="tab-panel-mcp" className="space-y-6">
      <TabHeader
        title="Model Context Protocol (MCP)"
        line="Let Claude Desktop, Cursor, and AI agents compress media directly from your prompt chat"
      />
      <Card>
        <div className="flex items-start justify-between gap-4">
          <div>
            <div className="flex items-center gap-2">
              <h3 className="font-semibold text-slate-800">Local JSON-RPC stdio Server</h3>
              <span className="rounded-full bg-indigo-100 px-2 py-0.5 text-xs font-semibold text-indigo-700">
                Universal MCP
              </span>
            </div>
            <p className="text-sm text-slate-500">
              Native zero-dependency server providing <code>compress_media</code>, <code>get_media_info</code>, and{' '}
              <code>batch_compress</code> tools directly to AI coding assistants
            </p>
          </div>
          <button
            type="button"
            onClick={() => void copy()}
            className="shrink-0 rounded-lg bg-indigo-600 px-3 py-1.5 text-sm font-semibold text-white hover:bg-indigo-700"
          >
            {copied ? '✓ Copied!' : 'Copy Config JSON'}
          </button>
        </div>
        <pre
          data-testid="mcp-snippet"
          className="mt-4 overflow-x-auto rounded-xl bg-slate-900 p-4 text-xs text-slate-100"
        >
          {snippet}
        </pre>
        <div className="mt-4 text-sm text-slate-600">
          <div className="font-medium text-slate-800">How to Connect:</div>
          <p>
            1. Paste the JSON snippet above into your <code>claude_desktop_config.json</code>, Cursor MCP settings, or
            Windsurf config.
          </p>
          <p>
            2. Prompt Claude or Cursor:{' '}
            <em>"Compress all images in /public/images to WebP under 500KB using Quorvane"</em>.
          </p>
        </div>
      </Card>
    </div>
  );
}
