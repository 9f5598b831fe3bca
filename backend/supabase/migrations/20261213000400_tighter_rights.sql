-- Tighter rights: unguessable link codes with claim budgets per account,
-- per client address and overall; the client address only from the edge's
-- own header; reports that change only the zelk in that is running; upload
-- grants for one upload of one object, signed with their own key and ending
-- at confirmation.

-- ---------------------------------------------------------------- link codes

-- 8 characters from an alphabet without look-alikes (no 0/O, 1/I/L), drawn
-- without bias from the system's random source: 31^8 ≈ 8.5 × 10^11 codes.
create or replace function private.new_code() returns text
language plpgsql volatile set search_path = '' as $$
declare
  alphabet constant text := 'ABCDEFGHJKMNPQRSTUVWXYZ23456789';
  bytes bytea;
  code text := '';
  b integer;
begin
  while char_length(code) < 8 loop
    bytes := extensions.gen_random_bytes(16);
    for i in 0 .. 15 loop
      b := get_byte(bytes, i);
      -- 248 = 8 * 31: bytes above it would favour the first letters
      if b < 248 and char_length(code) < 8 then
        code := code || substr(alphabet, b % 31 + 1, 1);
      end if;
    end loop;
  end loop;
  return code;
end $$;

-- The caller's address as the hosted platform's edge (Cloudflare) sets it in
-- CF-Connecting-IP, replacing whatever the client sent under that name.
-- X-Forwarded-For and X-Real-IP are not read: a client writes them freely.
-- An IPv6 client owns at least a /64, so it counts as its /64. Hashed;
-- "unknown" when the header is missing or no address.
create or replace function private.client_key() returns text
language plpgsql stable set search_path = '' as $$
declare
  headers jsonb;
  address inet;
begin
  begin
    headers := nullif(current_setting('request.headers', true), '')::jsonb;
    address := btrim(headers ->> 'cf-connecting-ip')::inet;
  exception when others then
    address := null;
  end;
  if address is null then
    return 'unknown';
  end if;
  if family(address) = 6 then
    address := network(set_masklen(address, 64));
  else
    address := host(address)::inet;
  end if;
  return encode(extensions.digest(convert_to(host(address) || '/' || masklen(address), 'UTF8'), 'sha256'), 'hex');
end $$;

-- Misses are counted per account, per client address and overall.
alter table public.claim_failures add column if not exists client_key text;
create index if not exists claim_failures_client on public.claim_failures (client_key, failed_at);
create index if not exists claim_failures_time on public.claim_failures (failed_at);

-- Claims the laptop showing p_code for the signed-in account, creating the
-- account with p_username on first use (or renaming it). Wrong codes are
-- budgeted over ten minutes: 10 per account, 30 per client address, 600 in
-- all (backend/supabase/README.md has the arithmetic).
create or replace function public.phone_claim(p_code text, p_username text)
returns jsonb
language plpgsql volatile security definer set search_path = '' as $$
declare
  uid uuid := private.phone_account(false);
  name text := btrim(coalesce(p_username, ''));
  wanted text := private.normal_code(p_code);
  client text := private.client_key();
  link public.links;
begin
  if char_length(name) not between 1 and 40 or name ~ '[[:cntrl:]]' then
    perform private.fail('invalid_argument', 'p_username must be 1 to 40 characters');
  end if;
  if wanted !~ '^[A-Z0-9]{4,12}$' then
    perform private.fail('invalid_argument', 'p_code is not a link code');
  end if;
  begin
    insert into public.accounts (id, username) values (uid, name)
    on conflict (id) do update set username = excluded.username;
  exception when unique_violation then
    perform private.fail('username_taken');
  end;

  if (select count(*) from public.claim_failures f
       where f.account_id = uid and f.failed_at > now() - interval '10 minutes') >= 10
     or (select count(*) from public.claim_failures f
          where f.client_key = client and f.failed_at > now() - interval '10 minutes') >= 30
     or (select count(*) from public.claim_failures f
          where f.failed_at > now() - interval '10 minutes') >= 600 then
    perform private.fail('slow_down');
  end if;

  select * into link from public.links l
   where l.code = wanted and l.claimed_at is null and l.ended_at is null
   for update;
  if link.id is null or link.code_expires_at <= now() then
    -- a miss is answered, not raised: raising would roll back the record of
    -- the miss that the budgets above count
    delete from public.claim_failures f where f.failed_at < now() - interval '1 day';
    insert into public.claim_failures (account_id, client_key) values (uid, client);
    return jsonb_build_object('claimed', false,
                              'error', case when link.id is null then 'link_not_found' else 'code_expired' end);
  end if;

  update public.links set account_id = uid, claimed_at = now(), code = null where id = link.id;
  return jsonb_build_object('claimed', true, 'link_id', link.id, 'device', link.device, 'username', name);
end $$;

-- ---------------------------------------------------------------- upload grants

-- One grant at a time per open dispute: the token names it as its owner, the
-- upload spends it, confirmation or expiry ends it.
alter table public.disputes add column if not exists upload_grant uuid;
alter table public.disputes add column if not exists upload_until timestamptz;
alter table public.disputes add column if not exists upload_used_at timestamptz;
create unique index if not exists disputes_upload_grant on public.disputes (upload_grant) where upload_grant is not null;

drop function if exists private.upload_token(text, integer);

-- The signed-upload token for an object of the dispute bucket: an HS256 JWT
-- over {"owner": <grant>, "url": "dispute-videos/<path>", "upsert": true,
-- "iat", "exp"}, as the storage service issues them, signed with
-- private.settings "upload_token_key", a key that signs nothing else. Null
-- when that key is not configured.
create function private.upload_token(p_path text, p_grant uuid, p_until timestamptz) returns text
language plpgsql stable set search_path = '' as $$
declare
  key text;
  head text;
  body text;
begin
  select value into key from private.settings where settings.key = 'upload_token_key';
  if key is null or key = '' then
    return null;
  end if;
  head := private.base64url(convert_to('{"alg":"HS256","typ":"JWT"}', 'UTF8'));
  body := private.base64url(convert_to(jsonb_build_object(
            'owner', p_grant,
            'url', 'dispute-videos/' || p_path,
            'upsert', true,
            'iat', floor(extract(epoch from p_until))::bigint - 60,
            'exp', floor(extract(epoch from p_until))::bigint)::text, 'UTF8'));
  return head || '.' || body || '.' ||
         private.base64url(extensions.hmac(convert_to(head || '.' || body, 'UTF8'), convert_to(key, 'UTF8'), 'sha256'));
end $$;

-- What the laptop learns from every report. Open disputes get the token of
-- their live grant; a spent grant, or one within a minute of its end, is
-- replaced, so the same token travels in every reply until it is used.
create or replace function private.report_reply(p_link public.links) returns jsonb
language plpgsql volatile set search_path = '' as $$
declare
  reply jsonb;
  username text;
  docs public.agreement_documents;
  agreed boolean;
  running public.zelk_ins;
  minimum text;
  uploads jsonb := '[]';
  d public.disputes;
  token text;
begin
  select a.username into username from public.accounts a where a.id = p_link.account_id;
  select v.min_version into minimum from public.program_versions v where v.program = coalesce(p_link.program, 'app');

  reply := jsonb_build_object(
    'server_time', private.iso_time(clock_timestamp()),
    'claimed', p_link.account_id is not null,
    'username', username,
    'watching', p_link.watching,
    'update_needed', coalesce(private.version_key(p_link.version) < private.version_key(minimum), false));

  if p_link.account_id is not null then
    docs := private.current_documents();
    if docs.version is not null then
      agreed := exists (select 1 from public.account_agreements g
                         where g.account_id = p_link.account_id and g.version = docs.version);
      reply := reply || jsonb_build_object('agreement', jsonb_build_object(
        'needed', not agreed, 'version', docs.version,
        'terms_url', docs.terms_url, 'privacy_url', docs.privacy_url));
    end if;

    running := private.running_zelk_in(p_link.account_id);
    if running.id is not null then
      reply := reply || jsonb_build_object('zelk_in', jsonb_build_object(
        'id', running.id, 'ends_at', private.iso_time(running.ends_at), 'study_sites', to_jsonb(running.study_sites)));
    end if;

    for d in select * from public.disputes x where x.link_id = p_link.id and x.sent_at is null
              order by x.created_at for update loop
      if d.upload_grant is null or d.upload_used_at is not null or d.upload_until < now() + interval '1 minute' then
        d.upload_grant := gen_random_uuid();
        d.upload_until := now() + make_interval(secs => (private.settings_row()).upload_token_seconds);
        update public.disputes set upload_grant = d.upload_grant, upload_until = d.upload_until, upload_used_at = null
         where id = d.id;
      end if;
      token := private.upload_token(d.object_path, d.upload_grant, d.upload_until);
      continue when token is null;
      uploads := uploads || jsonb_build_array(jsonb_build_object(
        'dispute_id', d.id, 'zelk_in_id', d.zelk_in_id, 'windows', d.windows,
        'fingerprint', d.fingerprint, 'path', d.object_path, 'token', token));
    end loop;
  end if;
  return reply || jsonb_build_object('dispute_uploads', uploads);
end $$;

-- A write of a dispute bundle into storage must carry (as its owner, from
-- the token) the live, unspent grant of an open dispute for that very object;
-- the write spends it. Runs for the storage service's own writes, hosted or
-- local, whatever key signed the token.
create or replace function private.dispute_upload_guard() returns trigger
language plpgsql security definer set search_path = '' as $$
declare
  grant_text text := coalesce(to_jsonb(new) ->> 'owner_id', to_jsonb(new) ->> 'owner');
  spent uuid;
begin
  if new.bucket_id is distinct from 'dispute-videos' then
    return new;
  end if;
  if grant_text ~* '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' then
    -- an upsert fires this for its insert and again for its update: both are one write,
    -- told by the transaction's own time
    update public.disputes x set upload_used_at = now()
     where x.upload_grant = grant_text::uuid and (x.upload_used_at is null or x.upload_used_at = now())
       and x.sent_at is null
       and x.upload_until > now() and x.object_path = new.name
    returning x.id into spent;
  end if;
  if spent is null then
    raise exception using message = 'upload_not_allowed', errcode = '42501',
                          detail = 'the upload token is spent, ended or not for this object';
  end if;
  return new;
end $$;
revoke all on function private.dispute_upload_guard() from public;

do $$
begin
  if to_regclass('storage.objects') is not null then
    drop trigger if exists dispute_upload_guard on storage.objects;
    if exists (select 1 from information_schema.columns
                where table_schema = 'storage' and table_name = 'objects' and column_name = 'owner_id') then
      create trigger dispute_upload_guard before insert or update of owner, owner_id on storage.objects
        for each row execute function private.dispute_upload_guard();
    else
      create trigger dispute_upload_guard before insert or update of owner on storage.objects
        for each row execute function private.dispute_upload_guard();
    end if;
  end if;
end $$;

-- Confirmation ends the grant: a token still in the laptop's hands is dead.
create or replace function public.screen_link_dispute_sent(p_id text, p_secret text, p_dispute text)
returns jsonb
language plpgsql volatile security definer set search_path = '' as $$
declare
  link public.links := private.link_for(p_id, p_secret);
  dispute uuid;
begin
  if p_dispute ~* '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' then
    update public.disputes d set sent_at = coalesce(d.sent_at, now()), upload_until = least(d.upload_until, now())
     where d.id = p_dispute::uuid and d.link_id = link.id
    returning d.id into dispute;
  end if;
  if dispute is null then
    perform private.fail('dispute_not_found');
  end if;
  return jsonb_build_object('sent', true, 'dispute_id', dispute);
end $$;

-- ---------------------------------------------------------------- reports

-- A report may change the numbers of the zelk in that is running, or of one
-- that ended within the last 90 seconds: the page keeps reporting an ended
-- zelk in for a minute from when it learns of the end, which can be a report
-- period (up to 15 s) and a slow reply (8 s) after the end itself. Older zelk
-- ins keep their numbers, and the link's status names no zelk in then.
create or replace function public.screen_link_report(
  p_id text,
  p_secret text,
  p_state text default null,
  p_reason text default null,
  p_screens integer default null,
  p_zelk_in_id text default null,
  p_distractions integer default 0,
  p_reasons jsonb default '[]',
  p_snapshots integer default 0,
  p_fingerprint text default null,
  p_changed_ago integer default null,
  p_typing_ago integer default null,
  p_keys boolean default null,
  p_open jsonb default null,
  p_shadow integer default null)
returns jsonb
language plpgsql volatile security definer set search_path = '' as $$
declare
  link public.links := private.link_for(p_id, p_secret);
  v_reasons text[];
  zelk_in uuid;
  entry jsonb;
begin
  if p_state is null or p_state not in ('ok', 'warning', 'distraction', 'not_sharing') then
    perform private.fail('invalid_argument', 'p_state must be ok, warning, distraction or not_sharing');
  end if;
  if char_length(p_reason) > 300 then
    perform private.fail('invalid_argument', 'p_reason must be at most 300 characters');
  end if;
  if p_screens is not null and p_screens not between 0 and 64 then
    perform private.fail('invalid_argument', 'p_screens must be between 0 and 64');
  end if;
  if p_zelk_in_id is not null then
    if p_zelk_in_id !~* '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' then
      perform private.fail('invalid_argument', 'p_zelk_in_id must be a zelk in id');
    end if;
    zelk_in := p_zelk_in_id::uuid;
  end if;
  if coalesce(p_distractions, 0) not between 0 and 1000000 or coalesce(p_snapshots, 0) not between 0 and 10000000 then
    perform private.fail('invalid_argument', 'p_distractions and p_snapshots must be counts');
  end if;
  v_reasons := private.text_list(p_reasons, 'p_reasons', 50, 300);
  if p_fingerprint is not null and p_fingerprint !~ '^[0-9a-f]{64}$' then
    perform private.fail('invalid_argument', 'p_fingerprint must be 64 lower-case hex characters');
  end if;
  if p_changed_ago < 0 or p_typing_ago < 0 or p_shadow < 0 then
    perform private.fail('invalid_argument', 'p_changed_ago, p_typing_ago and p_shadow must not be negative');
  end if;
  if p_open is not null and jsonb_typeof(p_open) <> 'null' then
    if jsonb_typeof(p_open) <> 'array' or jsonb_array_length(p_open) > 50 then
      perform private.fail('invalid_argument', 'p_open must be a list of at most 50 entries');
    end if;
    for entry in select value from jsonb_array_elements(p_open) loop
      if jsonb_typeof(entry) <> 'object' or jsonb_typeof(entry -> 'name') is distinct from 'string'
         or char_length(entry ->> 'name') > 300
         or jsonb_typeof(coalesce(entry -> 'site', 'false')) <> 'boolean' then
        perform private.fail('invalid_argument', 'p_open entries must be objects with a text name and a boolean site');
      end if;
    end loop;
  end if;

  if zelk_in is not null then
    update public.zelk_ins z
       set distractions = coalesce(p_distractions, 0), reasons = v_reasons,
           snapshots = coalesce(p_snapshots, 0), fingerprint = p_fingerprint,
           reported_by = link.id, reported_at = now()
     where z.id = zelk_in and z.account_id = link.account_id
       and least(z.ends_at, coalesce(z.ended_at, 'infinity'), coalesce(z.cancelled_at, 'infinity'))
           > now() - interval '90 seconds';
    if not found then
      zelk_in := null;
    end if;
  end if;

  insert into public.link_status (link_id, state, reason, screens, zelk_in_id, distractions, reasons, snapshots,
                                  fingerprint, changed_ago, typing_ago, keys, open, shadow, reported_at)
  values (link.id, p_state, p_reason, p_screens, zelk_in, coalesce(p_distractions, 0), v_reasons,
          coalesce(p_snapshots, 0), p_fingerprint, p_changed_ago, p_typing_ago, p_keys,
          case when jsonb_typeof(p_open) = 'array' then p_open end, p_shadow, now())
  on conflict (link_id) do update set
    state = excluded.state, reason = excluded.reason, screens = excluded.screens,
    zelk_in_id = excluded.zelk_in_id, distractions = excluded.distractions, reasons = excluded.reasons,
    snapshots = excluded.snapshots, fingerprint = excluded.fingerprint, changed_ago = excluded.changed_ago,
    typing_ago = excluded.typing_ago, keys = excluded.keys, open = excluded.open, shadow = excluded.shadow,
    reported_at = excluded.reported_at;

  update public.links set last_report_at = now() where id = link.id;

  return private.report_reply(link);
end $$;

-- ---------------------------------------------------------------- privileges

-- What this migration made or replaced: the helpers stay the owner's, the
-- procedures keep exactly the grants they had.
revoke all on all functions in schema private from public, anon, authenticated;
revoke execute on function public.phone_claim(text, text) from public, anon, service_role;
grant execute on function public.phone_claim(text, text) to authenticated;
revoke execute on function public.screen_link_dispute_sent(text, text, text) from public, authenticated;
grant execute on function public.screen_link_dispute_sent(text, text, text) to anon, service_role;
revoke execute on function public.screen_link_report(text, text, text, text, integer, text, integer, jsonb, integer, text,
                                                     integer, integer, boolean, jsonb, integer) from public, authenticated;
grant execute on function public.screen_link_report(text, text, text, text, integer, text, integer, jsonb, integer, text,
                                                    integer, integer, boolean, jsonb, integer) to anon, service_role;

-- What the API roles can reach in the project's own schemas (every schema but
-- the system's and those the platform manages): the functions they may
-- execute and the tables and views they may touch. For the operator and the
-- contract tests.
create function public.admin_api_reach()
returns jsonb
language sql stable security definer set search_path = '' as $$
  with roles(r) as (values ('anon'), ('authenticated')),
  ours as (
    select n.oid, n.nspname from pg_catalog.pg_namespace n
     where n.nspname not in ('pg_catalog', 'information_schema', 'pg_toast', 'extensions', 'auth', 'storage',
                             'realtime', 'graphql', 'graphql_public', 'vault', 'pgsodium', 'pgsodium_masks',
                             'supabase_functions', 'supabase_migrations', 'net', 'cron', 'pgbouncer', 'zelkin_local')
       and n.nspname not like 'pg\_%'
  )
  select jsonb_object_agg(roles.r, jsonb_build_object(
    'functions', coalesce((
      select jsonb_agg(o.nspname || '.' || p.proname order by o.nspname, p.proname)
        from pg_catalog.pg_proc p join ours o on o.oid = p.pronamespace
       where pg_catalog.has_function_privilege(roles.r, p.oid, 'execute')), '[]'),
    'tables', coalesce((
      select jsonb_agg(o.nspname || '.' || c.relname order by o.nspname, c.relname)
        from pg_catalog.pg_class c join ours o on o.oid = c.relnamespace
       where c.relkind in ('r', 'v', 'm', 'p', 'f')
         and pg_catalog.has_table_privilege(roles.r, c.oid, 'select, insert, update, delete, truncate, references, trigger')),
      '[]')))
  from roles
$$;
revoke execute on function public.admin_api_reach() from public, anon, authenticated;
grant execute on function public.admin_api_reach() to service_role;
