import {
  context,
  isSpanContextValid,
  SpanKind,
  SpanStatusCode,
  trace,
  type Span,
  type TextMapSetter,
} from '@opentelemetry/api';
import { W3CTraceContextPropagator } from '@opentelemetry/core';
import {
  AlwaysOnSampler,
  BasicTracerProvider,
  ParentBasedSampler,
  type IdGenerator,
} from '@opentelemetry/sdk-trace-base';

const TRACER = 'quarnvale.sdk';
const SPAN = 'quarnvale request';

function randomHex(bytes: number): string {
  const b = new Uint8Array(bytes);
  crypto.getRandomValues(b);
  if (b.every((x) => x === 0)) b[bytes - 1] = 1;
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

const ids: IdGenerator = {
  generateTraceId: () => randomHex(16),
  generateSpanId: () => randomHex(8),
};

// Used when the page registers no tracer provider of its own: spans are
// recorded nowhere, but every request still carries a fresh trace context.
const fallback = new BasicTracerProvider({
  sampler: new ParentBasedSampler({ root: new AlwaysOnSampler() }),
  idGenerator: ids,
}).getTracer(TRACER);

const propagator = new W3CTraceContextPropagator();
const setter: TextMapSetter<Record<string, string>> = {
  set(carrier, key, value) {
    carrier[key] = value;
  },
};

export type TraceHeaders = Record<string, string>;

/** Runs `call` inside a client span; its trace headers and trace id are handed in. */
export async function tracedCall<T>(
  method: string,
  call: (headers: TraceHeaders, traceId: string) => Promise<T>,
): Promise<T> {
  const active = context.active();
  const activeSpanId = trace.getSpanContext(active)?.spanId;
  const options = { kind: SpanKind.CLIENT, attributes: { 'http.request.method': method } };
  let span: Span = trace.getTracer(TRACER).startSpan(SPAN, options, active);
  const sc = span.spanContext();
  if (!isSpanContextValid(sc) || sc.spanId === activeSpanId) {
    span.end();
    span = fallback.startSpan(SPAN, options, active);
  }
  const spanContext = trace.setSpan(active, span);
  const headers: TraceHeaders = {};
  propagator.inject(spanContext, headers, setter);
  const traceId = span.spanContext().traceId;
  try {
    return await context.with(spanContext, () => call(headers, traceId));
  } catch (error) {
    if (
      error instanceof Error &&
      !('traceId' in error && (error as { traceId?: string }).traceId) &&
      Object.isExtensible(error)
    ) {
      Object.defineProperty(error, 'traceId', {
        value: traceId,
        enumerable: false,
        configurable: true,
        writable: true,
      });
    }
    span.setStatus({ code: SpanStatusCode.ERROR });
    throw error;
  } finally {
    span.end();
  }
}
