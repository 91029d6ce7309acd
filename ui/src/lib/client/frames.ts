import { base64ToBytes } from '../base64';
import { QuarnvaleError } from './errors';

export interface CommandResult {
  stdout: string;
  stderr: string;
  code: number | null;
  timedOut: boolean;
  killed: boolean;
  durationMs: number;
  stdoutTruncated: boolean;
  stderrTruncated: boolean;
}

export function emptyResult(): CommandResult {
  return {
    stdout: '',
    stderr: '',
    code: null,
    timedOut: false,
    killed: false,
    durationMs: 0,
    stdoutTruncated: false,
    stderrTruncated: false,
  };
}

export type OutputPiece =
  | { kind: 'data'; stream: 'stdout' | 'stderr'; data: string; truncated: boolean }
  | { kind: 'exit'; result: Partial<CommandResult> };

interface Frame {
  type?: string;
  stream?: string;
  bytes?: string;
  result?: Partial<CommandResult>;
}

/** Decodes process output frames into text pieces, one UTF-8 decoder per stream. */
export function outputDecoder() {
  const decoders = { stdout: new TextDecoder(), stderr: new TextDecoder() };
  return function decode(frame: Frame): OutputPiece[] {
    if (frame?.type === 'output') {
      const stream = frame.stream;
      if (stream !== 'stdout' && stream !== 'stderr')
        throw new QuarnvaleError(0, 'agent_protocol', 'Unknown output stream');
      const text = decoders[stream].decode(base64ToBytes(frame.bytes ?? ''), { stream: true });
      return text ? [{ kind: 'data', stream, data: text, truncated: false }] : [];
    }
    if (frame?.type === 'exit') {
      const out: OutputPiece[] = [];
      for (const stream of ['stdout', 'stderr'] as const) {
        const rest = decoders[stream].decode();
        if (rest) out.push({ kind: 'data', stream, data: rest, truncated: false });
      }
      const result = frame.result ?? {};
      if (result.stdoutTruncated)
        out.push({ kind: 'data', stream: 'stdout', data: '', truncated: true });
      if (result.stderrTruncated)
        out.push({ kind: 'data', stream: 'stderr', data: '', truncated: true });
      out.push({ kind: 'exit', result });
      return out;
    }
    return [{ kind: 'data', stream: 'stdout', data: '', truncated: true }];
  };
}

/** Folds pieces into a result, keeping at most `limit` characters per stream. */
export function foldPiece(result: CommandResult, piece: OutputPiece, limit: number): boolean {
  if (piece.kind === 'exit') {
    const r = piece.result;
    result.code = typeof r.code === 'number' ? r.code : null;
    result.timedOut = !!r.timedOut;
    result.killed = !!r.killed;
    result.durationMs = typeof r.durationMs === 'number' ? r.durationMs : 0;
    return true;
  }
  const key = piece.stream;
  const flag = key === 'stdout' ? 'stdoutTruncated' : 'stderrTruncated';
  const room = limit - result[key].length;
  if (piece.data.length > room) {
    result[key] += piece.data.slice(0, Math.max(0, room));
    result[flag] = true;
  } else {
    result[key] += piece.data;
  }
  if (piece.truncated) result[flag] = true;
  return false;
}
