// The state a view follows with useSyncExternalStore: one immutable value replaced whole, and the
// listeners told after each replacement. A listener that unsubscribes (or subscribes another)
// while being told does not disturb the round in progress.
export class StateStore<S> {
  private readonly listeners = new Set<() => void>();

  constructor(protected state: S) {}

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  snapshot(): S {
    return this.state;
  }

  protected set(state: S): void {
    this.state = state;
    for (const listener of [...this.listeners]) listener();
  }
}
