import { afterEach, describe, expect, it } from "vitest";
import { exposeRestartQuery, RESTART_QUERY } from "../host";
import { linkState, resetLinkStateForTests, restartAllowed, zelkInState } from "./state";

afterEach(() => resetLinkStateForTests());

describe("whether an installed update may restart the program now", () => {
  const storedLink = (claimed: boolean) => ({
    id: "link-1", code: "abcdef", secret: "s", createdAt: 0, expiresInSeconds: 600, claimed, username: null,
  });
  const cases: { name: string; set: () => void; allowed: boolean }[] = [
    { name: "no link", set: () => {}, allowed: true },
    { name: "an unclaimed link", set: () => { linkState.current = storedLink(false); }, allowed: true },
    { name: "a claimed link the backend answered, no zelk in", allowed: true,
      set: () => { linkState.current = storedLink(true); linkState.heard = true; } },
    { name: "a stored claim the backend has not answered yet", allowed: false,
      set: () => { linkState.current = storedLink(true); } },
    { name: "a running zelk in", allowed: false,
      set: () => { linkState.heard = true; zelkInState.running = { id: "z", endsAt: Date.now() + 60_000 }; } },
    { name: "a zelk in past its end, not yet ended by a report", allowed: false,
      set: () => { linkState.heard = true; zelkInState.running = { id: "z", endsAt: Date.now() - 1 }; } },
  ];
  it.each(cases)("$name", ({ set, allowed }) => {
    set();
    expect(restartAllowed()).toBe(allowed);
    const target = {} as Record<string, () => string>;
    exposeRestartQuery(target, restartAllowed);
    expect(target[RESTART_QUERY]()).toBe(JSON.stringify(allowed));
  });
});
