// One subject of the memory figures, alone in this process, so that its peak
// resident size is its own: node memory-child.mjs LIB URL SUBJECT REMOTE TARGET.
// Prints {"maxRssMb", "peakHeapMb", "error"} as one line of JSON.
import { mkdir, open } from 'node:fs/promises';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [lib, url, subject, remote, target] = process.argv.slice(2);
const agent = `${url}/agent/running/_quarnvale/files`;
const data = `${url}/v1/sandboxes/stopped/data`;
const q = encodeURIComponent;

let peakHeap = 0;
const sample = () => (peakHeap = Math.max(peakHeap, process.memoryUsage().heapUsed));
const sampler = setInterval(sample, 10);

async function writeFile(path, bytes) {
  const handle = await open(path, 'w');
  await handle.write(bytes);
  await handle.close();
}

/** What a plain loop needs of a tar: each entry's name, type and bytes, in order. */
function* tarEntries(archive) {
  const text = (at, length) => {
    const field = archive.subarray(at, at + length);
    const end = field.indexOf(0);
    return Buffer.from(end < 0 ? field : field.subarray(0, end)).toString();
  };
  for (let at = 0; at + 512 <= archive.length && archive[at] !== 0; ) {
    const size = parseInt(text(at + 124, 12).trim() || '0', 8);
    const prefix = text(at + 345, 155);
    const name = (prefix ? `${prefix}/` : '') + text(at, 100);
    yield { name: name.replace(/^\.\/?/, '').replace(/\/$/, ''), dir: archive[at + 156] === 0x35, bytes: archive.subarray(at + 512, at + 512 + size) };
    at += 512 + Math.ceil(size / 512) * 512;
  }
}

const subjects = {
  async 'library, archive'() {
    const { QuarnvaleClient } = await import(pathToFileURL(lib).href);
    const running = await new QuarnvaleClient({ url, key: 'k' }).sandbox('running', { wake: false });
    await running.files.downloadDir(remote, target);
  },
  async 'library, file by file'() {
    const { QuarnvaleClient } = await import(pathToFileURL(lib).href);
    const stopped = await new QuarnvaleClient({ url, key: 'k' }).sandbox('stopped', { wake: false });
    await stopped.files.downloadDir(remote, target);
  },
  // The same archive fetched whole, then its folders made and its files written one by one.
  async 'plain loop, archive'() {
    const archive = new Uint8Array(await (await fetch(`${agent}/archive?path=${q(remote)}`)).arrayBuffer());
    await mkdir(target);
    for (const e of tarEntries(archive)) {
      if (!e.name) continue;
      if (e.dir) await mkdir(join(target, e.name));
      else await writeFile(join(target, e.name), e.bytes);
    }
  },
  // The same listings read, folder by folder, and each file fetched and written one by one.
  async 'plain loop, file by file'() {
    await mkdir(target);
    const walk = async (path) => {
      const { files } = await (await fetch(`${data}/list?path=${q(path ? `${remote}/${path}` : remote)}`)).json();
      for (const { name, type } of files) {
        const child = path ? `${path}/${name}` : name;
        if (type === 'directory') {
          await mkdir(join(target, child));
          await walk(child);
        } else await writeFile(join(target, child), new Uint8Array(await (await fetch(`${data}/content?path=${q(`${remote}/${child}`)}`)).arrayBuffer()));
      }
    };
    await walk('');
  },
};

let error = null;
try {
  await subjects[subject]();
} catch (e) {
  error = e.message;
}
sample();
clearInterval(sampler);
const mb = (bytes) => Math.round(bytes / 1e6);
console.log(JSON.stringify({ maxRssMb: mb(process.resourceUsage().maxRSS * 1024), peakHeapMb: mb(peakHeap), error }));
