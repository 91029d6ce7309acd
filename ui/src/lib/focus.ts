// What the Tab key can reach, and keeping the keyboard's place across an action.
import { tick } from 'svelte';

const CANDIDATES =
  'a[href], button, input:not([type=hidden]), select, textarea, [tabindex]:not([tabindex="-1"])';

function reachable(el: Element | null | undefined): el is HTMLElement {
  return (
    el instanceof HTMLElement &&
    el.isConnected &&
    !(el as HTMLButtonElement).disabled &&
    el.tabIndex >= 0 &&
    el.closest('[inert]') === null &&
    el.getClientRects().length > 0
  );
}

/** The enabled, shown controls inside `root` that Tab stops at, in document order. */
export function tabStops(root: ParentNode): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(CANDIDATES)].filter(reachable);
}

/** Focuses the first control after everything inside `from`, or the page's first one past the end. */
export function focusAfter(from: Element): void {
  const stops = tabStops(document);
  const next = stops.find(
    (el) =>
      !from.contains(el) && from.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING,
  );
  (next ?? stops[0])?.focus();
}

/**
 * Whether no control has the keyboard: the page itself has it, which is where
 * a browser drops it when the focused control is disabled or removed; an
 * engine that leaves it on the disabled control counts the same.
 */
export function keyboardIsFree(): boolean {
  const at = document.activeElement;
  return (
    at === null ||
    at === document.body ||
    at === document.documentElement ||
    !at.isConnected ||
    (at as HTMLButtonElement).disabled === true
  );
}

// Inputs that take no typed text.
const UNTYPED = new Set([
  'button',
  'submit',
  'reset',
  'checkbox',
  'radio',
  'range',
  'color',
  'file',
  'image',
  'hidden',
]);

/**
 * Whether the keyboard is where the user types: in a text field, or anywhere
 * while a modal dialog is open. Keys meant there must not be taken elsewhere.
 */
export function userIsTyping(): boolean {
  if (document.querySelector('dialog[open]')) return true;
  const at = document.activeElement;
  if (!(at instanceof HTMLElement)) return false;
  if (at instanceof HTMLInputElement) return !UNTYPED.has(at.type);
  return (
    at instanceof HTMLTextAreaElement || at instanceof HTMLSelectElement || at.isContentEditable
  );
}

/** Where a control stood, so the keyboard can come back to it or near it. */
interface Place {
  control: HTMLElement;
  // A control that stands in for this one once it is gone carries the same data-focus-key.
  key: string | undefined;
  // The data-focus-key of the control that undoes this one's action (Stop for Start), where
  // the keyboard goes next when this one is disabled by what its action did.
  then: string | undefined;
  // The buttons of its group (a lifecycle row, a toolbar), for a neighbour to take over.
  group: HTMLElement[];
}

function placeOf(control: HTMLElement): Place {
  const group = control.closest('[role=group], [role=toolbar]');
  return {
    control,
    key: control.dataset.focusKey,
    then: control.dataset.focusThen,
    group: group ? [...group.querySelectorAll<HTMLElement>(CANDIDATES)] : [],
  };
}

/**
 * The group's controls by their distance from `control`; of two as near, the
 * later one first (Tab's way). Controls marked data-ends (an action that ends
 * work, such as the processes of a sandbox) come after all the others, so a
 * keyboard that lands by itself is never where Enter ends something while a
 * control that does not is there to take it.
 */
function neighbours({ control, group }: Place): HTMLElement[] {
  const at = group.indexOf(control);
  if (at < 0) return [];
  const out: HTMLElement[] = [];
  for (let d = 1; d < group.length; d++) {
    if (at + d < group.length) out.push(group[at + d]);
    if (at - d >= 0) out.push(group[at - d]);
  }
  const ends = (el: HTMLElement) => el.dataset.ends !== undefined;
  return [...out.filter((el) => !ends(el)), ...out.filter(ends)];
}

type Candidate = () => Element | null | undefined;

/** The shown, enabled control that carries data-focus-key `key`. */
const keyed =
  (key: string | undefined): Candidate =>
  () =>
    key === undefined
      ? null
      : [...document.querySelectorAll(`[data-focus-key="${CSS.escape(key)}"]`)].find(reachable);

/**
 * The place's own candidates: the control itself, the one that replaced it
 * (same data-focus-key), the one that undoes its action (data-focus-then),
 * the nearest of its group.
 */
function ownCandidates(place: Place): Candidate[] {
  return [
    () => place.control,
    keyed(place.key),
    keyed(place.then),
    () => neighbours(place).find(reachable),
  ];
}

// Keys typed before the keyboard landed somewhere by itself never act there. A
// user types ahead of an action (Enter to run a command in the shell that Start
// opens); the page may handle those keys only after the action is over and has
// put the keyboard on a button, which Enter or Space would then press. So a key
// press on the control the keyboard landed on does nothing when it began before
// the landing (its event's time says so), or when its key was already down then
// and has not come up since (a held key repeats). Presses that begin after the
// landing act as always.
const keysDown = new Set<string>();
let landing: { control: HTMLElement; at: number; held: Set<string> } | null = null;
const keyOf = (event: KeyboardEvent) => event.code || event.key;

// The keys that press a control; others (Tab, say) keep their way.
const PRESSING = new Set(['Enter', 'NumpadEnter', 'Space']);
const presses = (event: KeyboardEvent) =>
  PRESSING.has(event.code) || event.key === 'Enter' || event.key === ' ';

function typedBefore(event: KeyboardEvent): boolean {
  if (landing === null || event.target !== landing.control || !presses(event)) return false;
  return event.timeStamp < landing.at || landing.held.has(keyOf(event));
}

function keyWentDown(event: KeyboardEvent): void {
  if (typedBefore(event)) {
    event.preventDefault();
    event.stopImmediatePropagation();
    // Its repeats, and its coming up, are part of the same press.
    landing?.held.add(keyOf(event));
  }
  keysDown.add(keyOf(event));
}

function keyCameUp(event: KeyboardEvent): void {
  // Space presses a button as it comes up.
  if (typedBefore(event)) {
    event.preventDefault();
    event.stopImmediatePropagation();
  }
  keysDown.delete(keyOf(event));
  landing?.held.delete(keyOf(event));
}

if (typeof window !== 'undefined') {
  window.addEventListener('keydown', keyWentDown, true);
  window.addEventListener(
    'keypress',
    (event) => typedBefore(event) && (event.preventDefault(), event.stopImmediatePropagation()),
    true,
  );
  window.addEventListener('keyup', keyCameUp, true);
  // Keys that come up in another window are never seen here.
  window.addEventListener('blur', () => {
    keysDown.clear();
    landing?.held.clear();
  });
}

/** Notes that the keyboard has just landed on `control` by itself, not by the user's move. */
function landed(control: HTMLElement): void {
  landing = { control, at: performance.now(), held: new Set(keysDown) };
}

/**
 * Puts the keyboard back at `place`: on the control itself when it can take
 * it; else on the control that replaced it (same data-focus-key); else on the
 * one that undoes its action; else on the nearest enabled one of its group
 * (see `neighbours`); else on the first of `fallbacks` that can.
 */
function returnTo(place: Place, fallbacks: Candidate[]): void {
  const candidates: Candidate[] = [...ownCandidates(place), ...fallbacks];
  for (const candidate of candidates) {
    const el = candidate();
    if (!reachable(el)) continue;
    el.focus();
    if (document.activeElement === el) return landed(el);
  }
}

/**
 * Gives the keyboard back to `control` (or what stands in for it, see
 * `returnTo`), for a dialog that closes and hands the focus back to the
 * control that opened it: at once, and again once the page has rendered
 * the change that closed the dialog, if that took the control away.
 */
export function focusBack(control: HTMLElement | null): void {
  if (!control) return;
  const place = placeOf(control);
  returnTo(place, []);
  tick().then(() => {
    if (keyboardIsFree()) returnTo(place, []);
  });
}

/**
 * How long the keyboard waits at most for a control of its group to come
 * back: an action may lead through a passing state ("starting", "restoring")
 * that allows none, and the list that shows the next one is read every 2 s.
 */
const SETTLE_MS = 8_000;

/**
 * Resolves once `ready` holds, the keyboard has been taken meanwhile, or `ms`
 * passed; looked at again whenever a control is enabled, disabled, added or
 * removed, and whenever something takes the focus.
 */
function until(ready: () => boolean, ms: number): Promise<void> {
  return new Promise((done) => {
    const observer = new MutationObserver(() => look());
    const timer = setTimeout(() => finish(), ms);
    function finish() {
      observer.disconnect();
      clearTimeout(timer);
      document.removeEventListener('focusin', look);
      done();
    }
    function look() {
      if (ready() || !keyboardIsFree()) finish();
    }
    observer.observe(document.body, {
      subtree: true,
      childList: true,
      attributes: true,
      attributeFilter: ['disabled'],
    });
    document.addEventListener('focusin', look);
    look();
  });
}

/**
 * Runs an action started from the control that has the keyboard. A control
 * that is disabled or replaced while its action runs drops the focus to the
 * page, where Enter does nothing and no ring shows: when the action is over
 * and the page has rendered its outcome, the keyboard goes back (see
 * `returnTo`), but only if it is still nowhere, so a user who moved on
 * meanwhile keeps the place they chose. When the outcome leaves every control
 * of the place's group disabled (a state on its way to another), the place is
 * decided once one of them is enabled again, within SETTLE_MS; only then do
 * `fallbacks` come in.
 */
export async function keepingFocus<T>(
  action: () => Promise<T>,
  ...fallbacks: Candidate[]
): Promise<T> {
  const at = document.activeElement;
  const place = at instanceof HTMLElement && !keyboardIsFree() ? placeOf(at) : null;
  try {
    return await action();
  } finally {
    if (place) {
      await tick();
      const own = () => ownCandidates(place).some((candidate) => reachable(candidate()));
      const groupStands = () => place.group.some((el) => el.isConnected);
      if (keyboardIsFree() && !own() && groupStands())
        await until(() => own() || !groupStands(), SETTLE_MS);
      if (keyboardIsFree()) returnTo(place, fallbacks);
    }
  }
}

/**
 * Scrolls every box that scrolls `from` on the vertical, innermost first, by
 * as little as brings `rect` (in window coordinates) with `room` above and
 * below into its view and the window's. Boxes that clip without scrolling are
 * left alone: their content is placed by its own code (a terminal's screen).
 */
export function revealRect(
  from: Element,
  rect: { top: number; bottom: number },
  room: number,
): void {
  let top = rect.top - room;
  let bottom = rect.bottom + room;
  for (let box = from.parentElement; box; box = box.parentElement) {
    const overflow = getComputedStyle(box).overflowY;
    if (overflow !== 'auto' && overflow !== 'scroll') continue;
    if (box.scrollHeight <= box.clientHeight) continue;
    const edges = box.getBoundingClientRect();
    const viewTop = Math.max(edges.top + box.clientTop, 0);
    const viewBottom = Math.min(edges.top + box.clientTop + box.clientHeight, window.innerHeight);
    let by = 0;
    if (bottom > viewBottom) by = bottom - viewBottom;
    if (top - by < viewTop) by = top - viewTop;
    if (by === 0) continue;
    const before = box.scrollTop;
    box.scrollTop = before + by;
    const moved = box.scrollTop - before;
    top -= moved;
    bottom -= moved;
  }
}

/**
 * Keeps Tab in the page: past the last control it comes round to the first,
 * and Shift+Tab before the first to the last, instead of leaving the page for
 * the window around it, where no ring shows and Enter does nothing. With no
 * control at all the keyboard stays in the page. An open dialog keeps Tab
 * within itself, and a key something else has taken (the shell's Tab) is left
 * alone. GTK's web view passes Shift+Tab on with no key name: the physical
 * key tells it.
 */
export function keepTabInPage(event: KeyboardEvent): void {
  if ((event.key !== 'Tab' && event.code !== 'Tab') || event.defaultPrevented) return;
  if (event.ctrlKey || event.altKey || event.metaKey || document.querySelector('dialog[open]'))
    return;
  const stops = tabStops(document);
  const at = document.activeElement;
  const from = at && at !== document.body && at !== document.documentElement ? at : null;
  const ahead = event.shiftKey
    ? Node.DOCUMENT_POSITION_PRECEDING
    : Node.DOCUMENT_POSITION_FOLLOWING;
  // Between two controls, and from nowhere to a control, the engine's own order
  // holds; only at an end does the keyboard go round.
  if (
    stops.length > 0 &&
    (from === null ||
      stops.some((el) => !from.contains(el) && from.compareDocumentPosition(el) & ahead))
  )
    return;
  event.preventDefault();
  (event.shiftKey ? stops[stops.length - 1] : stops[0])?.focus();
}
