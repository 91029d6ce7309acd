// A sandbox whose server and agent answer from a routing function: the
// client library against fake peers, without a server.
import { fakeFetch, json, type Seen } from './fake-fetch';
import { QuarnvaleClient, type FetchFn, type Sandbox } from '../../src/lib/client';

export const AGENT = 'http://agent.local:9000';
/** Answers a request, given its path (the agent's begins with "A:"); undefined passes it on. */
export type Route = (
  req: Seen,
  path: string,
) => Response | undefined | Promise<Response | undefined>;

/** The sandbox `sb` in `state`, its server and agent answering from `route`; `outer` sees each request first. */
export async function sandboxWith(
  route: Route,
  state = 'running',
  outer?: (fetch: FetchFn) => FetchFn,
): Promise<{ sandbox: Sandbox; seen: Seen[] }> {
  const f = fakeFetch(async (req) => {
    const path = decodeURIComponent(req.url.replace('http://s', '').replace(AGENT, 'A:'));
    const answer = await route(req, path);
    if (answer) return answer;
    if (path === '/v1/sandboxes/sb/token')
      return json({
        url: AGENT + '/',
        token: 'tok',
        expiresAt: Date.now() / 1000 + 3600,
        maxExecSeconds: 900,
      });
    if (path === 'A:/_quarnvale/health') return json({ apiVersion: 2 });
    if (path === '/v1/sandboxes/sb') return json({ id: 'sb', state, workdir: '/w' });
    return json({ error: { code: 'not_found', message: `${req.method} ${path}` } }, 404);
  });
  const client = new QuarnvaleClient({
    url: 'http://s',
    key: 'k',
    fetch: outer ? outer(f.fetch) : f.fetch,
  });
  return { sandbox: await client.sandbox('sb', { wake: false }), seen: f.seen };
}
