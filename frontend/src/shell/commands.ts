// The commands a page shortcut hands to whatever view is on screen: the canvas zooms and fits,
// the tree creates, the shell shows the shortcut sheet. Views register what they answer while
// they are mounted; a command nobody answers now does nothing.

export type ViewCommand = 'fit' | 'actual-size' | 'zoom-in' | 'zoom-out' | 'new-lesson' | 'new-folder' | 'shortcuts';

type Handlers = Partial<Record<ViewCommand, () => void>>;

const registered: Handlers[] = [];

/** Registers a view's commands; the latest registration answers first. The result unregisters. */
export function registerCommands(handlers: Handlers): () => void {
  registered.push(handlers);
  return () => {
    const index = registered.lastIndexOf(handlers);
    if (index >= 0) registered.splice(index, 1);
  };
}

/** Runs a command on the view that answers it; answers whether one did. */
export function runCommand(command: ViewCommand): boolean {
  for (let index = registered.length - 1; index >= 0; index -= 1) {
    const handler = registered[index]![command];
    if (handler) {
      handler();
      return true;
    }
  }
  return false;
}
