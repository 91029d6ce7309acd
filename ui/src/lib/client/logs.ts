import { base64ToBytes } from '../base64';
import { QuarnvaleError } from './errors';
import { ndjsonStream } from './http';
import { sdkLimits } from './limits';
import type { AgentClient } from './agent';

export interface LogOptions {
  follow?: boolean;
  tail?: number;
  since?: string;
  signal?: AbortSignal;
}

export type LogLine =
  | { process: string; ts: string | undefined; stream: 'stdout' | 'stderr'; line: string }
  | { event: 'gap'; reason: string }
  | { event: 'end'; process: string; ts: string | undefined };

const GAP = 'Agent log history or subscriber output was truncated';

/** The sandbox's process logs, decoded into lines. */
export function readLogs(agent: AgentClient, options: LogOptions = {}): AsyncGenerator<LogLine> {
  const q = [`follow=${options.follow ? 'true' : 'false'}`];
  if (options.tail !== undefined) q.push(`tail=${encodeURIComponent(String(options.tail))}`);
  if (options.since !== undefined) q.push(`since=${encodeURIComponent(options.since)}`);
  const open = () => agent.raw(`/_quarnvale/logs?${q.join('&')}`, { signal: options.signal });
  return ndjsonStream(
    open,
    { signal: options.signal, limit: sdkLimits.captureBytes * 2 },
    logLines,
  );
}

async function* logLines(records: AsyncIterable<Record<string, unknown>>): AsyncGenerator<LogLine> {
  const partial = new Map<string, string>();
  const decoders = new Map<string, TextDecoder>();
  for await (const record of records) {
    const process = typeof record.process === 'string' ? record.process : sdkLimits.logProcess;
    const ts = typeof record.ts === 'string' ? record.ts : undefined;
    const stream = record.stream;
    if (stream === 'gap' || record.truncated) {
      yield { event: 'gap', reason: GAP };
      continue;
    }
    if (stream === 'end') {
      yield { event: 'end', process, ts };
      continue;
    }
    if (stream !== 'stdout' && stream !== 'stderr')
      throw new QuarnvaleError(0, 'agent_protocol', 'Unknown log stream');
    const key = `${process}\u0000${stream}`;
    let text: string;
    if (typeof record.line === 'string') {
      text = record.line + '\n';
    } else {
      let decoder = decoders.get(key);
      if (!decoder) decoders.set(key, (decoder = new TextDecoder()));
      text = decoder.decode(base64ToBytes(String(record.bytes ?? '')), { stream: true });
    }
    let buffer = (partial.get(key) ?? '') + text;
    let nl: number;
    while ((nl = buffer.indexOf('\n')) >= 0) {
      yield { process, ts, stream, line: buffer.slice(0, nl) };
      buffer = buffer.slice(nl + 1);
    }
    if (buffer.length > sdkLimits.captureBytes) {
      yield { event: 'gap', reason: GAP };
      buffer = '';
    }
    partial.set(key, buffer);
  }
}
