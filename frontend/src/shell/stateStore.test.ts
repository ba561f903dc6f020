import { describe, expect, it } from 'vitest';
import { StateStore } from './stateStore';

class Counter extends StateStore<number> {
  bump(): void {
    this.set(this.state + 1);
  }
}

describe('StateStore', () => {
  it('tells every listener after each replacement, and no one after they leave', () => {
    const counter = new Counter(0);
    const seen: number[] = [];
    const leave = counter.subscribe(() => seen.push(counter.snapshot()));
    counter.bump();
    leave();
    counter.bump();
    expect(seen).toEqual([1]);
    expect(counter.snapshot()).toBe(2);
  });

  it('finishes a round as it began when a listener leaves or joins during it', () => {
    const counter = new Counter(0);
    const calls: string[] = [];
    let leaveSecond: () => void = () => undefined;
    counter.subscribe(() => {
      calls.push('first');
      leaveSecond();
      counter.subscribe(() => calls.push('late'));
    });
    const leave = counter.subscribe(() => calls.push('second'));
    leaveSecond = () => {
      leave();
    };
    counter.bump();
    expect(calls).toEqual(['first', 'second']);
  });
});
