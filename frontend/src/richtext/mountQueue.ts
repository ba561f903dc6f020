// Editors are built a few at a time: a lesson of a hundred blocks and fifty bubbles first paints
// every card from a static copy of its text, then turns the copies into editors in slices of
// about one frame each, so the page never freezes while a large lesson opens.

const SLICE_MS = 12;

interface Task {
  run: () => void;
  done: boolean;
}

const queue: Task[] = [];
let scheduled = false;

function next(): void {
  const start = performance.now();
  while (queue.length > 0 && performance.now() - start < SLICE_MS) {
    const task = queue.shift()!;
    if (!task.done) {
      task.done = true;
      task.run();
    }
  }
  if (queue.length > 0) requestAnimationFrame(next);
  else scheduled = false;
}

/**
 * Runs `run` in a later slice. The returned function runs it at once when it has not run yet
 * (`now`), or drops it (`cancel`).
 */
export function enqueueMount(run: () => void): { now(): void; cancel(): void } {
  const task: Task = { run, done: false };
  queue.push(task);
  if (!scheduled) {
    scheduled = true;
    requestAnimationFrame(next);
  }
  return {
    now() {
      if (task.done) return;
      task.done = true;
      run();
    },
    cancel() {
      task.done = true;
    },
  };
}
