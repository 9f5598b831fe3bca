-- Strangers cannot lock a user out of linking their own laptop.
--
-- The QR picture carries, besides the code, a claim token of 128 bits that
-- only the laptop showing it knows: a claim with that token is no guess, and
-- no guessing budget holds it back (phone_claim_scanned). The typed code keeps
-- its budgets, now also per network (an IPv4 /24, an IPv6 /48), so that the
-- overall budget takes many networks to spend. Link creation is budgeted per
-- address, per network and overall, with an overall cap high enough that only
-- many networks reach it. Every budget is counted under a lock, so a burst of
-- concurrent calls cannot pass it.

-- ---------------------------------------------------------------- client network

-- The network the caller's address belongs to, as private.client_key reads the
-- address: an IPv4 address counts in its /24, an IPv6 one in its /48. Hashed;
-- "unknown" without an address.
create function private.client_network_key() returns text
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
  address := network(set_masklen(address, case when family(address) = 6 then 48 else 24 end));
  return encode(extensions.digest(convert_to('net:' || host(address) || '/' || masklen(address), 'UTF8'), 'sha256'), 'hex');
end $$;

alter table public.claim_failures add column if not exists client_net text;
create index if not exists claim_failures_net on public.claim_failures (client_net, failed_at);

alter table public.links add column if not exists client_net text;
create index if not exists links_net_created on public.links (client_net, created_at);

-- ---------------------------------------------------------------- claim token

-- The claim token of a link: the first 16 bytes of SHA-256 over
-- "zelkin-qr-claim:" and the link secret, as 32 lower-case hex characters. The
-- laptop derives it from the secret it keeps and puts it in the QR picture; the
-- backend keeps only its hash, like the secret's.
create function private.claim_token(p_secret text) returns text
language sql immutable set search_path = '' as $$
  select encode(substring(extensions.digest(convert_to('zelkin-qr-claim:' || p_secret, 'UTF8'), 'sha256') from 1 for 16), 'hex')
$$;

alter table public.links add column if not exists claim_hash bytea;
create unique index if not exists links_claim_hash on public.links (claim_hash) where claim_hash is not null;

-- ---------------------------------------------------------------- creation

alter table public.screen_settings add column if not exists creates_per_minute_per_network integer not null default 240
  check (creates_per_minute_per_network >= 1);
alter table public.screen_settings alter column creates_per_minute_total set default 12000;
update public.screen_settings set creates_per_minute_total = 12000 where id and creates_per_minute_total = 1200;

create or replace function private.settings_row() returns public.screen_settings
language plpgsql stable set search_path = '' as $$
declare
  s public.screen_settings;
begin
  select * into s from public.screen_settings where id;
  if s.id is null then
    -- no row yet: every column at its default
    s := row(true, '[]', '[]', '[]', null, 'shadow', 10, 10, 30, 2, 5, 60, 10, 10, 2, 600, 60, 12000, 7200, 240)::public.screen_settings;
  end if;
  return s;
end $$;

-- A new link with a fresh code and secret. The older form sends p_device alone.
create or replace function public.screen_link_create(p_device text, p_program text default null, p_version text default null)
returns jsonb
language plpgsql volatile security definer set search_path = '' as $$
declare
  s public.screen_settings := private.settings_row();
  client text := private.client_key();
  net text := private.client_network_key();
  secret text := encode(extensions.gen_random_bytes(32), 'hex');
  link_id uuid;
  new_code text;
  tries integer := 0;
begin
  if p_device is null or char_length(btrim(p_device)) = 0 or char_length(p_device) > 120 or p_device ~ '[[:cntrl:]]' then
    perform private.fail('invalid_argument', 'p_device must be a text of 1 to 120 characters');
  end if;
  if p_program is not null and p_program !~ '^[a-z0-9_-]{1,40}$' then
    perform private.fail('invalid_argument', 'p_program must be a short lower-case name');
  end if;
  if p_version is not null and (char_length(p_version) > 40 or p_version ~ '[[:cntrl:]]') then
    perform private.fail('invalid_argument', 'p_version must be a text of at most 40 characters');
  end if;

  -- one creation at a time, so that every count below is exact
  perform pg_advisory_xact_lock(hashtext('screen_link_create'));
  if (select count(*) from public.links l
       where l.client_key = client and l.created_at > now() - interval '1 minute') >= s.creates_per_minute_per_client
     or (select count(*) from public.links l
          where l.client_net = net and l.created_at > now() - interval '1 minute') >= s.creates_per_minute_per_network
     or (select count(*) from public.links l
          where l.created_at > now() - interval '1 minute') >= s.creates_per_minute_total then
    perform private.fail('slow_down');
  end if;

  -- codes of unclaimed links that ran out are free again; links that were
  -- never claimed are forgotten a day later (a laptop renews its code every
  -- few minutes while nobody claims it)
  update public.links set code = null
   where code is not null and claimed_at is null and code_expires_at <= now();
  delete from public.links
   where id in (select l.id from public.links l
                 where l.created_at < now() - interval '1 day' and l.claimed_at is null
                 order by l.created_at limit 200);

  loop
    tries := tries + 1;
    new_code := private.new_code();
    begin
      insert into public.links (code, code_expires_at, secret_hash, claim_hash, device, program, version, client_key, client_net)
      values (new_code, now() + make_interval(secs => s.code_lifetime_seconds), private.secret_hash(secret),
              private.secret_hash(private.claim_token(secret)), btrim(p_device), p_program, p_version, client, net)
      returning id into link_id;
      exit;
    exception when unique_violation then
      if tries >= 20 then
        perform private.fail('slow_down');
      end if;
    end;
  end loop;

  return coalesce(private.settings_object(), '{}') || jsonb_build_object(
    'id', link_id,
    'code', new_code,
    'secret', secret,
    'expires_in_seconds', s.code_lifetime_seconds);
end $$;

-- ---------------------------------------------------------------- claims

-- The signed-in account, made with p_username on first use (or renamed).
create function private.phone_account_named(p_username text) returns uuid
language plpgsql volatile set search_path = '' as $$
declare
  uid uuid := private.phone_account(false);
  name text := btrim(coalesce(p_username, ''));
begin
  if char_length(name) not between 1 and 40 or name ~ '[[:cntrl:]]' then
    perform private.fail('invalid_argument', 'p_username must be 1 to 40 characters');
  end if;
  begin
    insert into public.accounts (id, username) values (uid, name)
    on conflict (id) do update set username = excluded.username;
  exception when unique_violation then
    perform private.fail('username_taken');
  end;
  return uid;
end $$;

create function private.claim_link(p_link public.links, p_account uuid) returns jsonb
language plpgsql volatile set search_path = '' as $$
begin
  update public.links set account_id = p_account, claimed_at = now(), code = null where id = p_link.id;
  return jsonb_build_object('claimed', true, 'link_id', p_link.id, 'device', p_link.device,
                            'username', (select a.username from public.accounts a where a.id = p_account));
end $$;

-- Claims the laptop showing the typed p_code. Wrong codes are budgeted over
-- ten minutes: 10 per account, 30 per client address, 90 per network, 600 in
-- all (backend/supabase/README.md has the arithmetic).
create or replace function public.phone_claim(p_code text, p_username text)
returns jsonb
language plpgsql volatile security definer set search_path = '' as $$
declare
  wanted text := private.normal_code(p_code);
  client text := private.client_key();
  net text := private.client_network_key();
  uid uuid;
  link public.links;
begin
  if wanted !~ '^[A-Z0-9]{4,12}$' then
    perform private.fail('invalid_argument', 'p_code is not a link code');
  end if;
  uid := private.phone_account_named(p_username);

  -- one typed claim at a time, so that no burst passes a budget
  perform pg_advisory_xact_lock(hashtext('phone_claim'));
  if (select count(*) from public.claim_failures f
       where f.account_id = uid and f.failed_at > now() - interval '10 minutes') >= 10
     or (select count(*) from public.claim_failures f
          where f.client_key = client and f.failed_at > now() - interval '10 minutes') >= 30
     or (select count(*) from public.claim_failures f
          where f.client_net = net and f.failed_at > now() - interval '10 minutes') >= 90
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
    insert into public.claim_failures (account_id, client_key, client_net) values (uid, client, net);
    return jsonb_build_object('claimed', false,
                              'error', case when link.id is null then 'link_not_found' else 'code_expired' end);
  end if;
  return private.claim_link(link, uid);
end $$;

-- Claims the laptop whose QR picture was scanned: its code and claim token
-- ("zelkin://screen/<code>?claim=<token>"). The token cannot be guessed, so no
-- budget applies and nothing is counted; a wrong pair is "link_not_found"
-- whichever half is wrong.
create function public.phone_claim_scanned(p_code text, p_claim text, p_username text)
returns jsonb
language plpgsql volatile security definer set search_path = '' as $$
declare
  wanted text := private.normal_code(p_code);
  uid uuid;
  link public.links;
begin
  if wanted !~ '^[A-Z0-9]{4,12}$' then
    perform private.fail('invalid_argument', 'p_code is not a link code');
  end if;
  if p_claim is null or p_claim !~ '^[0-9a-f]{32}$' then
    perform private.fail('invalid_argument', 'p_claim must be 32 lower-case hex characters');
  end if;
  uid := private.phone_account_named(p_username);
  select * into link from public.links l
   where l.claim_hash = private.secret_hash(p_claim) and l.code = wanted
     and l.claimed_at is null and l.ended_at is null
   for update;
  if link.id is null then
    return jsonb_build_object('claimed', false, 'error', 'link_not_found');
  end if;
  if link.code_expires_at <= now() then
    return jsonb_build_object('claimed', false, 'error', 'code_expired');
  end if;
  return private.claim_link(link, uid);
end $$;

-- ---------------------------------------------------------------- privileges

revoke all on all functions in schema private from public, anon, authenticated;
revoke execute on function public.screen_link_create(text, text, text) from public, authenticated;
grant execute on function public.screen_link_create(text, text, text) to anon, service_role;
revoke execute on function public.phone_claim(text, text) from public, anon, service_role;
grant execute on function public.phone_claim(text, text) to authenticated;
revoke execute on function public.phone_claim_scanned(text, text, text) from public, anon, service_role;
grant execute on function public.phone_claim_scanned(text, text, text) to authenticated;

-- How the budgets see the caller: its address and its network, hashed;
-- "unknown" when the API gateway passes no client address.
create or replace function public.admin_rate_client()
returns jsonb
language sql stable security definer set search_path = '' as $$
  select jsonb_build_object('client', private.client_key(), 'network', private.client_network_key())
$$;
revoke execute on function public.admin_rate_client() from public, anon, authenticated;
grant execute on function public.admin_rate_client() to service_role;
