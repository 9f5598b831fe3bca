-- Zelk In screen links: tables, row-level security and private helpers.
--
-- Every table is closed to the publishable (anon) key and to signed-in users:
-- row-level security is on with no policies, and the table privileges that
-- Supabase grants by default are revoked. All access goes through the
-- SECURITY DEFINER procedures of the later migrations, which run as the
-- tables' owner (not forced under row-level security, so they see the rows).

-- Whatever a migration creates from here on is born closed: no table,
-- sequence or function of the migrations' owner reaches the API roles unless
-- a migration grants it by name (Supabase's defaults grant them all).
alter default privileges revoke execute on functions from public;
alter default privileges in schema public revoke all on tables from anon, authenticated;
alter default privileges in schema public revoke all on sequences from anon, authenticated;
alter default privileges in schema public revoke all on functions from anon, authenticated;

create schema if not exists private;
revoke all on schema private from public;
create table if not exists private.settings (key text primary key, value text);
revoke all on table private.settings from public;

-- Accounts: one per signed-in phone user; the user name is shown on the laptop.
create table public.accounts (
  id uuid primary key references auth.users (id) on delete cascade,
  username text not null,
  created_at timestamptz not null default now(),
  constraint accounts_username_length check (char_length(username) between 1 and 40)
);
create unique index accounts_username_unique on public.accounts (lower(username));

-- Links: one laptop linked to at most one account.
create table public.links (
  id uuid primary key default gen_random_uuid(),
  -- the short code typed on the phone; cleared once claimed, ended or expired,
  -- so the unique index below only covers live codes
  code text,
  code_expires_at timestamptz not null,
  secret_hash bytea not null,
  device text not null,
  program text,
  version text,
  client_key text not null,
  account_id uuid references public.accounts (id) on delete set null,
  claimed_at timestamptz,
  ended_at timestamptz,
  watching boolean not null default false,
  check_nonce text,
  check_nonce_at timestamptz,
  checked_at timestamptz,
  created_at timestamptz not null default now(),
  last_report_at timestamptz
);
create unique index links_live_code_unique on public.links (code) where code is not null;
create index links_client_created on public.links (client_key, created_at);
create index links_created on public.links (created_at);
create index links_account on public.links (account_id) where account_id is not null;

-- Zelk ins: started on the phone, for the account.
create table public.zelk_ins (
  id uuid primary key default gen_random_uuid(),
  account_id uuid not null references public.accounts (id) on delete cascade,
  started_at timestamptz not null default now(),
  ends_at timestamptz not null,
  study_sites text[] not null default '{}',
  ended_at timestamptz,
  cancelled_at timestamptz,
  cancelled_by text,
  -- the latest numbers a laptop reported for it
  distractions integer not null default 0,
  reasons text[] not null default '{}',
  snapshots integer not null default 0,
  fingerprint text,
  reported_by uuid references public.links (id) on delete set null,
  reported_at timestamptz
);
create index zelk_ins_account on public.zelk_ins (account_id, started_at desc);

-- Agreement documents; the highest version is the current one.
create table public.agreement_documents (
  version integer primary key check (version between 1 and 1000000),
  terms_url text not null check (terms_url ~ '^https?://'),
  privacy_url text not null check (privacy_url ~ '^https?://'),
  published_at timestamptz not null default now()
);

create table public.account_agreements (
  account_id uuid not null references public.accounts (id) on delete cascade,
  version integer not null references public.agreement_documents (version),
  adult boolean not null,
  terms boolean not null,
  screen boolean not null,
  link_id uuid references public.links (id) on delete set null,
  agreed_at timestamptz not null default now(),
  primary key (account_id, version)
);

-- The screen settings: one row, the one place to edit the distraction list
-- and every timing the laptop uses.
create table public.screen_settings (
  id boolean primary key default true check (id),
  blocklist jsonb not null default '[]' check (jsonb_typeof(blocklist) = 'array'),
  apps jsonb not null default '[]' check (jsonb_typeof(apps) = 'array'),
  sites jsonb not null default '[]' check (jsonb_typeof(sites) = 'array'),
  app_url text check (app_url is null or app_url ~ '^https?://'),
  change_mode text not null default 'shadow' check (change_mode in ('off', 'shadow', 'live')),
  change_seconds integer not null default 10 check (change_seconds between 3 and 600),
  change_percent integer not null default 10 check (change_percent between 1 and 100),
  memory_seconds integer not null default 30 check (memory_seconds between 10 and 300),
  memory_every_seconds integer not null default 2 check (memory_every_seconds between 1 and 30),
  warning_seconds integer not null default 5 check (warning_seconds between 1 and 60),
  lost_seconds integer not null default 60 check (lost_seconds between 5 and 3600),
  reshare_seconds integer not null default 10 check (reshare_seconds between 0 and 300),
  snapshot_seconds integer not null default 10 check (snapshot_seconds between 2 and 600),
  warning_allowance integer not null default 2 check (warning_allowance between 0 and 20),
  -- backend-side timings
  code_lifetime_seconds integer not null default 600 check (code_lifetime_seconds between 60 and 3600),
  creates_per_minute_per_client integer not null default 60 check (creates_per_minute_per_client >= 1),
  creates_per_minute_total integer not null default 1200 check (creates_per_minute_total >= 1),
  upload_token_seconds integer not null default 7200 check (upload_token_seconds between 60 and 86400)
);

-- The oldest program version still served; older copies are told to update.
create table public.program_versions (
  program text primary key,
  min_version text not null check (min_version ~ '^\d+(\.\d+){0,3}$')
);

-- The latest status each link reported: what the phone shows.
create table public.link_status (
  link_id uuid primary key references public.links (id) on delete cascade,
  state text not null,
  reason text,
  screens integer,
  zelk_in_id uuid,
  distractions integer not null default 0,
  reasons text[] not null default '{}',
  snapshots integer not null default 0,
  fingerprint text,
  changed_ago integer,
  typing_ago integer,
  keys boolean,
  open jsonb,
  shadow integer,
  reported_at timestamptz not null default now()
);

-- Disputes: the user contests moments of a zelk in; the laptop uploads the
-- snapshots around them.
create table public.disputes (
  id uuid primary key default gen_random_uuid(),
  account_id uuid not null references public.accounts (id) on delete cascade,
  link_id uuid not null references public.links (id) on delete cascade,
  zelk_in_id uuid not null references public.zelk_ins (id) on delete cascade,
  windows jsonb not null check (jsonb_typeof(windows) = 'array'),
  fingerprint text,
  object_path text not null,
  created_at timestamptz not null default now(),
  sent_at timestamptz
);
create index disputes_open on public.disputes (link_id) where sent_at is null;

-- Failed claims per account, to slow down guessing of codes.
create table public.claim_failures (
  account_id uuid not null references public.accounts (id) on delete cascade,
  failed_at timestamptz not null default now()
);
create index claim_failures_account on public.claim_failures (account_id, failed_at);

do $$
declare
  t text;
begin
  foreach t in array array['accounts', 'links', 'zelk_ins', 'agreement_documents', 'account_agreements',
                           'screen_settings', 'program_versions', 'link_status', 'disputes', 'claim_failures']
  loop
    execute format('alter table public.%I enable row level security', t);
    execute format('revoke all on table public.%I from public, anon, authenticated', t);
  end loop;
end $$;
alter table private.settings enable row level security;

-- Helpers. They live in the private schema, which the API does not expose,
-- and nobody but the procedures' owner may execute them.

-- An expected outcome: the message is the code word the caller acts on.
create function private.fail(p_code text, p_detail text default null) returns void
language plpgsql set search_path = '' as $$
begin
  raise exception using message = p_code, detail = coalesce(p_detail, ''), errcode = 'P0001';
end $$;

-- Equal bytes, looking at every byte whatever the first difference.
create function private.same_bytes(a bytea, b bytea) returns boolean
language plpgsql immutable set search_path = '' as $$
declare
  diff integer := 0;
begin
  if a is null or b is null or length(a) <> length(b) then
    return false;
  end if;
  for i in 0 .. length(a) - 1 loop
    diff := diff | (get_byte(a, i) # get_byte(b, i));
  end loop;
  return diff = 0;
end $$;

create function private.secret_hash(p_secret text) returns bytea
language sql immutable set search_path = '' as $$
  select extensions.digest(convert_to(p_secret, 'UTF8'), 'sha256')
$$;

-- A link code: 6 characters from an alphabet without look-alikes
-- (no 0/O, 1/I/L), drawn without bias from the system's random source.
create function private.new_code() returns text
language plpgsql volatile set search_path = '' as $$
declare
  alphabet constant text := 'ABCDEFGHJKMNPQRSTUVWXYZ23456789';
  bytes bytea;
  code text := '';
  b integer;
begin
  while char_length(code) < 6 loop
    bytes := extensions.gen_random_bytes(16);
    for i in 0 .. 15 loop
      b := get_byte(bytes, i);
      -- 248 = 8 * 31: bytes above it would favour the first letters
      if b < 248 and char_length(code) < 6 then
        code := code || substr(alphabet, b % 31 + 1, 1);
      end if;
    end loop;
  end loop;
  return code;
end $$;

-- A typed code in its stored form: upper case, spaces and hyphens dropped.
create function private.normal_code(p_code text) returns text
language sql immutable set search_path = '' as $$
  select upper(regexp_replace(coalesce(p_code, ''), '[\s-]', '', 'g'))
$$;

create function private.iso_time(t timestamptz) returns text
language sql immutable set search_path = '' as $$
  select to_char(t at time zone 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"')
$$;

create function private.base64url(p bytea) returns text
language sql immutable set search_path = '' as $$
  select translate(encode(p, 'base64'), E'+/=\n', '-_')
$$;

-- Dotted version as four numbers, for ordering ("1.2" = "1.2.0.0"); any
-- suffix after the numbers is ignored.
create function private.version_key(p_version text) returns integer[]
language plpgsql immutable set search_path = '' as $$
declare
  head text := substring(coalesce(p_version, '') from '^\s*v?(\d+(?:\.\d+){0,3})');
  parts text[];
  result integer[] := array[0, 0, 0, 0];
begin
  if head is null then
    return null;
  end if;
  parts := string_to_array(head, '.');
  for i in 1 .. array_length(parts, 1) loop
    result[i] := least(parts[i]::numeric, 2147483647)::integer;
  end loop;
  return result;
end $$;

-- Who is calling, for the creation rate: the client address the API gateway
-- passes on, hashed; "unknown" when there is none.
create function private.client_key() returns text
language plpgsql stable set search_path = '' as $$
declare
  headers jsonb;
  address text;
begin
  begin
    headers := nullif(current_setting('request.headers', true), '')::jsonb;
  exception when others then
    headers := null;
  end;
  -- the edge's own header first: a client can prepend to X-Forwarded-For
  address := btrim(split_part(coalesce(headers ->> 'cf-connecting-ip', headers ->> 'x-real-ip',
                                       headers ->> 'x-forwarded-for', ''), ',', 1));
  if address = '' then
    return 'unknown';
  end if;
  return encode(extensions.digest(convert_to(left(address, 200), 'UTF8'), 'sha256'), 'hex');
end $$;

-- The signed-upload token for an object of the dispute bucket: an HS256 JWT
-- over {"url": "dispute-videos/<path>", "exp": <unix seconds>}, signed with
-- the project's JWT secret, as the storage service issues them. Null when the
-- secret is not configured.
create function private.upload_token(p_path text, p_seconds integer) returns text
language plpgsql stable set search_path = '' as $$
declare
  key text;
  head text;
  body text;
begin
  select value into key from private.settings where settings.key = 'jwt_secret';
  if key is null or key = '' then
    return null;
  end if;
  head := private.base64url(convert_to('{"alg":"HS256","typ":"JWT"}', 'UTF8'));
  body := private.base64url(convert_to(jsonb_build_object(
            'url', 'dispute-videos/' || p_path,
            'exp', floor(extract(epoch from now()))::bigint + p_seconds)::text, 'UTF8'));
  return head || '.' || body || '.' ||
         private.base64url(extensions.hmac(convert_to(head || '.' || body, 'UTF8'), convert_to(key, 'UTF8'), 'sha256'));
end $$;

-- A JSON list of at most p_max texts of at most p_len characters each, or a
-- failure naming the argument.
create function private.text_list(p_value jsonb, p_name text, p_max integer, p_len integer) returns text[]
language plpgsql immutable set search_path = '' as $$
declare
  result text[] := '{}';
  item jsonb;
begin
  if p_value is null or jsonb_typeof(p_value) = 'null' then
    return result;
  end if;
  if jsonb_typeof(p_value) <> 'array' or jsonb_array_length(p_value) > p_max then
    perform private.fail('invalid_argument', p_name || ' must be a list of at most ' || p_max || ' texts');
  end if;
  for item in select value from jsonb_array_elements(p_value) loop
    if jsonb_typeof(item) <> 'string' or char_length(item #>> '{}') > p_len then
      perform private.fail('invalid_argument', p_name || ' must hold texts of at most ' || p_len || ' characters');
    end if;
    result := result || (item #>> '{}');
  end loop;
  return result;
end $$;

revoke all on all functions in schema private from public;
