// A job repeated on a timer of its own, which lives here and not in the store's state: start
// replaces a running one (never two side by side), stop ends it.
export interface Poll {
  start: () => void;
  stop: () => void;
  running: () => boolean;
}

export function createPoll(everyMs: number, tick: () => void): Poll {
  let timer: ReturnType<typeof setInterval> | null = null;
  const stop = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
  };
  return {
    start() {
      stop();
      timer = setInterval(tick, everyMs);
    },
    stop,
    running: () => timer !== null,
  };
}
