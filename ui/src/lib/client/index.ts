export {
  QuarnvaleClient,
  Webhook,
  Template,
  type TemplateDefinition,
  type CreateOptions,
} from './client';
export { QuarnvaleError } from './errors';
export { HttpApi, readNdjson, parseDuration, type ClientOptions, type FetchFn } from './http';
export { tracedCall } from './tracing';
export { sdkLimits } from './limits';
export { Sandbox, Snapshot, type SandboxView, type Endpoint } from './sandbox';
export { AgentClient, type SandboxToken } from './agent';
export { TerminalSocket } from './terminal';
export { Process, CommandStream } from './process';
export { Kernel, KernelStream, Shell, type KernelRun, type SshLease } from './tools';
export { Git } from './git';
export { Files } from './files';
export type { CommandResult } from './frames';
