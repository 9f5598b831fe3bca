// Pure parts of the phone simulator: its command line, the local backend's
// connection values, and the times a dispute names.

export interface Parsed {
  command: string[];
  options: Map<string, string | true>;
}

// Options that take a value; every other "--name" is a flag.
const VALUED = new Set([
  "url", "key", "service-key", "session", "link", "user", "study", "email", "password",
  "terms", "privacy", "program", "seconds", "percent",
]);

export function parseArgs(argv: string[]): Parsed {
  const command: string[] = [];
  const options = new Map<string, string | true>();
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === "--") {
      command.push(...argv.slice(i + 1));
      break;
    }
    if (arg === "-h") {
      options.set("help", true);
      continue;
    }
    if (!arg.startsWith("--") || arg.length === 2) {
      command.push(arg);
      continue;
    }
    const eq = arg.indexOf("=");
    const name = arg.slice(2, eq < 0 ? undefined : eq);
    if (eq >= 0) {
      options.set(name, arg.slice(eq + 1));
    } else if (VALUED.has(name)) {
      if (i + 1 >= argv.length) throw new Error(`--${name} needs a value`);
      options.set(name, argv[++i]);
    } else {
      options.set(name, true);
    }
  }
  return { command, options };
}

export interface BackendValues {
  url?: string;
  publishableKey?: string;
  serviceKey?: string;
}

const URL_NAMES = ["SUPABASE_URL", "API_URL", "ZELKIN_BACKEND_URL"];
const PUBLISHABLE_NAMES = ["SUPABASE_PUBLISHABLE_KEY", "PUBLISHABLE_KEY", "SUPABASE_ANON_KEY", "ANON_KEY", "ZELKIN_PUBLISHABLE_KEY"];
const SERVICE_NAMES = ["SUPABASE_SERVICE_KEY", "SUPABASE_SERVICE_ROLE_KEY", "SERVICE_ROLE_KEY", "SERVICE_KEY", "SUPABASE_SECRET_KEY", "SECRET_KEY"];

function pick(values: Record<string, string | undefined>, names: string[]): string | undefined {
  for (const name of names) {
    const value = values[name];
    if (value !== undefined && value !== "") return value;
  }
  return undefined;
}

export function backendFromRecord(values: Record<string, string | undefined>): BackendValues {
  return {
    url: pick(values, URL_NAMES),
    publishableKey: pick(values, PUBLISHABLE_NAMES),
    serviceKey: pick(values, SERVICE_NAMES),
  };
}

// The output of `zelkin-backend env`: shell assignments (optionally with
// "export" and quotes) or one JSON object.
export function parseBackendEnv(text: string): BackendValues {
  const trimmed = text.trim();
  if (trimmed.startsWith("{")) {
    try {
      const parsed = JSON.parse(trimmed) as Record<string, unknown>;
      const values: Record<string, string> = {};
      for (const [name, value] of Object.entries(parsed)) {
        if (typeof value === "string") values[name.toUpperCase()] = value;
      }
      return backendFromRecord(values);
    } catch {
      // not JSON after all: read it as assignments
    }
  }
  const values: Record<string, string> = {};
  for (const raw of text.split(/\r?\n/)) {
    const match = /^\s*(?:export\s+)?([A-Za-z_][A-Za-z0-9_]*)=(.*)$/.exec(raw);
    if (!match) continue;
    let value = match[2].trim();
    if (value.length >= 2 && (value[0] === '"' || value[0] === "'") && value.endsWith(value[0])) {
      value = value.slice(1, -1);
    }
    values[match[1]] = value;
  }
  return backendFromRecord(values);
}

// A moment for `dispute`: an ISO date-time, milliseconds since the epoch, or
// "now" with an optional offset such as "now-30s", "now+2m", "now-1h".
export function parseMoment(text: string, now: number): Date {
  const relative = /^now(?:([+-])(\d+(?:\.\d+)?)(ms|s|m|h)?)?$/i.exec(text.trim());
  if (relative) {
    if (!relative[1]) return new Date(now);
    const unit = { ms: 1, s: 1000, m: 60_000, h: 3_600_000 }[(relative[3] ?? "s").toLowerCase() as "ms" | "s" | "m" | "h"];
    const offset = Number(relative[2]) * unit * (relative[1] === "-" ? -1 : 1);
    return new Date(now + offset);
  }
  if (/^\d{10,}$/.test(text.trim())) return new Date(Number(text.trim()));
  const parsed = Date.parse(text);
  if (Number.isNaN(parsed)) throw new Error(`not a time: ${text} (use an ISO time, epoch milliseconds or now-30s)`);
  return new Date(parsed);
}

// Study sites as given on the command line: comma-separated, blanks dropped.
export function parseSites(text: string | true | undefined): string[] {
  if (typeof text !== "string") return [];
  return text.split(",").map((s) => s.trim()).filter((s) => s !== "");
}

export function parseMinutes(text: string | undefined, fallback?: number): number {
  if (text === undefined && fallback !== undefined) return fallback;
  const minutes = Number(text);
  if (text === undefined || !Number.isInteger(minutes) || minutes < 1 || minutes > 1440) {
    throw new Error(`minutes must be a whole number from 1 to 1440, not ${text ?? "nothing"}`);
  }
  return minutes;
}

// What `claim` was given: a typed code, or the address read from the laptop's QR picture
// ("zelkin://screen/<code>", and since the claim token came, "?claim=<token>" after it).
export interface ClaimInput {
  code: string;
  claim?: string;
}

export function parseClaimInput(text: string): ClaimInput {
  const trimmed = text.trim();
  if (!/^zelkin:/i.test(trimmed)) return { code: trimmed };
  let address: URL;
  try {
    address = new URL(trimmed);
  } catch {
    throw new Error(`not a laptop's QR address: ${text}`);
  }
  const code = decodeURIComponent(address.pathname.replace(/^\/+/, ""));
  if (address.host !== "screen" || !code) throw new Error(`not a laptop's QR address: ${text}`);
  const claim = address.searchParams.get("claim");
  return claim ? { code, claim } : { code };
}
