// A box that scrolls its content on its own must be reachable without a mouse.
import { tabStops } from './focus';

/**
 * Makes `node`, a box that scrolls, a named region that Tab reaches while its
 * content does not fit and nothing inside it can take the keyboard (a focused
 * control already scrolls the box around it). Focused, the arrow keys, Page
 * Up/Down, Home and End scroll it: the engine's own keys for a focused box.
 */
export function scrollRegion(node: HTMLElement, name: string) {
  if (!node.hasAttribute('role') && !['MAIN', 'SECTION'].includes(node.tagName))
    node.setAttribute('role', 'region');
  if (!node.hasAttribute('aria-label')) node.setAttribute('aria-label', name);
  let frame = 0;
  const update = () => {
    frame = 0;
    const overflows = node.scrollHeight > node.clientHeight || node.scrollWidth > node.clientWidth;
    const reachable = overflows && tabStops(node).length === 0;
    // Only a change is written: the observer below sees this attribute too.
    if (reachable && node.getAttribute('tabindex') !== '0') node.tabIndex = 0;
    else if (!reachable && node.hasAttribute('tabindex')) node.removeAttribute('tabindex');
  };
  const later = () => {
    if (frame === 0) frame = requestAnimationFrame(update);
  };
  // A new size is read as the engine reports it, with the layout done; a
  // change inside waits for the next frame.
  const resized = new ResizeObserver(() => {
    cancelAnimationFrame(frame);
    update();
  });
  resized.observe(node);
  const changed = new MutationObserver(later);
  changed.observe(node, {
    childList: true,
    subtree: true,
    characterData: true,
    attributes: true,
    attributeFilter: ['disabled', 'hidden', 'tabindex'],
  });
  update();
  return {
    destroy() {
      cancelAnimationFrame(frame);
      resized.disconnect();
      changed.disconnect();
    },
  };
}
