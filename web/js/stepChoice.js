// The step count a trace view opens on: the largest from 1 to `most` whose
// answer has at most `budget` flows, found by asking the step counts upward
// (each answer is small until the one that is too large).

// `ask(steps)` resolves to an answer with an edge list (or null for none).
// Resolves to {steps, answer, flows, over}: the chosen count, its answer and
// its number of flows, and {steps, flows} of the first count that had too
// many (null when none did). When no count fits, the choice is 1. A count
// that lists no more flows than the one before ends the asking: the trace is
// whole, and so is every larger count.
export async function chooseSteps(ask, { most = 8, budget = 300 } = {}) {
  let chosen = null;
  for (let steps = 1; steps <= most; steps++) {
    const answer = await ask(steps);
    const flows = flowCount(answer);
    if (flows > budget) {
      return chosen ? { ...chosen, over: { steps, flows } } : { steps, answer, flows, over: null, tooMany: true };
    }
    if (chosen && flows === chosen.flows) return { steps: most, answer, flows, over: null, whole: true };
    chosen = { steps, answer, flows, over: null };
  }
  return chosen;
}

export function flowCount(answer) {
  const data = answer?.data ?? answer;
  return Array.isArray(data?.edges) ? data.edges.length : 0;
}
