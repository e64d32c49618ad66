// The page side of the command bridge (stub).
(() => {})();
