-- The phone app's procedures (a signed-in account, auth.uid()) and the
-- operator's procedures (service role only).

-- The signed-in account; "not_signed_in" without a user session,
-- "no_account" before the first claim made the account.
create function private.phone_account(p_must_exist boolean default true) returns uuid
language plpgsql stable set search_path = '' as $$
declare
  uid uuid := auth.uid();
begin
  if uid is null then
    perform private.fail('not_signed_in');
  end if;
  if p_must_exist and not exists (select 1 from public.accounts a where a.id = uid) then
    perform private.fail('no_account');
  end if;
  return uid;
end $$;

-- A live link of the signed-in account.
create function private.phone_link(p_link_id text) returns public.links
language plpgsql stable set search_path = '' as $$
declare
  uid uuid := private.phone_account();
  link public.links;
begin
  if p_link_id ~* '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' then
    select * into link from public.links l
     where l.id = p_link_id::uuid and l.account_id = uid and l.ended_at is null;
  end if;
  if link.id is null then
    perform private.fail('link_not_found');
  end if;
  return link;
end $$;

create function private.minutes(p_minutes integer, p_name text) returns integer
language plpgsql immutable set search_path = '' as $$
begin
  if p_minutes is null or p_minutes not between 1 and 1440 then
    perform private.fail('invalid_argument', p_name || ' must be 1 to 1440 minutes');
  end if;
  return p_minutes;
end $$;

create function private.zelk_in_json(z public.zelk_ins) returns jsonb
language sql stable set search_path = '' as $$
  select jsonb_build_object(
    'id', z.id,
    'started_at', private.iso_time(z.started_at),
    'ends_at', private.iso_time(z.ends_at),
    'study_sites', to_jsonb(z.study_sites),
    'ended_at', private.iso_time(z.ended_at),
    'cancelled_at', private.iso_time(z.cancelled_at),
    'cancelled_by', z.cancelled_by,
    'distractions', z.distractions,
    'reasons', to_jsonb(z.reasons),
    'snapshots', z.snapshots,
    'fingerprint', z.fingerprint)
$$;

-- Claims the laptop showing p_code for the signed-in account, creating the
-- account with p_username on first use (or renaming it).
create function public.phone_claim(p_code text, p_username text)
returns jsonb
language plpgsql volatile security definer set search_path = '' as $$
declare
  uid uuid := private.phone_account(false);
  name text := btrim(coalesce(p_username, ''));
  wanted text := private.normal_code(p_code);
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

  -- ten wrong codes in ten minutes and the account has to wait
  if (select count(*) from public.claim_failures f
       where f.account_id = uid and f.failed_at > now() - interval '10 minutes') >= 10 then
    perform private.fail('slow_down');
  end if;

  select * into link from public.links l
   where l.code = wanted and l.claimed_at is null and l.ended_at is null
   for update;
  if link.id is null or link.code_expires_at <= now() then
    -- a miss is answered, not raised: raising would roll back the record of
    -- the miss that the guessing limit above counts
    delete from public.claim_failures f where f.account_id = uid and f.failed_at < now() - interval '1 day';
    insert into public.claim_failures (account_id) values (uid);
    return jsonb_build_object('claimed', false,
                              'error', case when link.id is null then 'link_not_found' else 'code_expired' end);
  end if;

  update public.links set account_id = uid, claimed_at = now(), code = null where id = link.id;
  return jsonb_build_object('claimed', true, 'link_id', link.id, 'device', link.device, 'username', name);
end $$;

create function public.phone_zelk_in_start(p_minutes integer, p_study_sites jsonb default '[]')
returns jsonb
language plpgsql volatile security definer set search_path = '' as $$
declare
  uid uuid := private.phone_account();
  sites text[] := '{}';
  site text;
  z public.zelk_ins;
begin
  perform private.minutes(p_minutes, 'p_minutes');
  foreach site in array private.text_list(p_study_sites, 'p_study_sites', 50, 200) loop
    site := lower(btrim(site));
    if site <> '' then
      sites := sites || site;
    end if;
  end loop;
  perform pg_advisory_xact_lock(hashtext('zelk_in:' || uid::text));
  if (private.running_zelk_in(uid)).id is not null then
    perform private.fail('zelk_in_running');
  end if;
  insert into public.zelk_ins (account_id, ends_at, study_sites)
  values (uid, now() + make_interval(mins => p_minutes), sites)
  returning * into z;
  return private.zelk_in_json(z);
end $$;

create function public.phone_zelk_in_extend(p_minutes integer)
returns jsonb
language plpgsql volatile security definer set search_path = '' as $$
declare
  uid uuid := private.phone_account();
  z public.zelk_ins;
begin
  perform private.minutes(p_minutes, 'p_minutes');
  update public.zelk_ins x set ends_at = x.ends_at + make_interval(mins => p_minutes)
   where x.id = (private.running_zelk_in(uid)).id
  returning * into z;
  if z.id is null then
    perform private.fail('no_zelk_in');
  end if;
  return private.zelk_in_json(z);
end $$;

create function public.phone_zelk_in_end()
returns jsonb
language plpgsql volatile security definer set search_path = '' as $$
declare
  uid uuid := private.phone_account();
  z public.zelk_ins;
begin
  update public.zelk_ins x set ended_at = now()
   where x.id = (private.running_zelk_in(uid)).id
  returning * into z;
  if z.id is null then
    perform private.fail('no_zelk_in');
  end if;
  return private.zelk_in_json(z);
end $$;

create function public.phone_link_watch(p_link_id text, p_on boolean)
returns jsonb
language plpgsql volatile security definer set search_path = '' as $$
declare
  link public.links := private.phone_link(p_link_id);
begin
  if p_on is null then
    perform private.fail('invalid_argument', 'p_on must be true or false');
  end if;
  update public.links set watching = p_on where id = link.id;
  return jsonb_build_object('link_id', link.id, 'watching', p_on);
end $$;

-- What the phone shows about a laptop: its latest report, and the running
-- or latest zelk in of the account.
create function public.phone_link_status(p_link_id text)
returns jsonb
language plpgsql stable security definer set search_path = '' as $$
declare
  link public.links := private.phone_link(p_link_id);
  st public.link_status;
  latest public.zelk_ins;
begin
  select * into st from public.link_status s where s.link_id = link.id;
  select * into latest from public.zelk_ins z where z.account_id = link.account_id order by z.started_at desc limit 1;
  return jsonb_build_object(
    'link_id', link.id,
    'device', link.device,
    'program', link.program,
    'version', link.version,
    'watching', link.watching,
    'checked_at', private.iso_time(link.checked_at),
    'report', case when st.link_id is null then null else jsonb_build_object(
      'state', st.state, 'reason', st.reason, 'screens', st.screens, 'zelk_in_id', st.zelk_in_id,
      'distractions', st.distractions, 'reasons', to_jsonb(st.reasons), 'snapshots', st.snapshots,
      'fingerprint', st.fingerprint, 'changed_ago', st.changed_ago, 'typing_ago', st.typing_ago,
      'keys', st.keys, 'open', st.open, 'shadow', st.shadow,
      'reported_at', private.iso_time(st.reported_at),
      'age_seconds', round(extract(epoch from now() - st.reported_at))::integer) end,
    'zelk_in', case when latest.id is null then null else private.zelk_in_json(latest)
                      || jsonb_build_object('running', coalesce(latest.id = (private.running_zelk_in(link.account_id)).id, false)) end);
end $$;

-- Disputes the moments p_from to p_to of the account's zelk in that covers
-- them (else its latest one); the laptop is asked for the snapshots.
create function public.phone_dispute_create(p_link_id text, p_from timestamptz, p_to timestamptz)
returns jsonb
language plpgsql volatile security definer set search_path = '' as $$
declare
  link public.links := private.phone_link(p_link_id);
  z public.zelk_ins;
  fingerprint text;
  dispute_id uuid := gen_random_uuid();
  object_path text;
begin
  if p_from is null or p_to is null or p_to < p_from or p_to - p_from > interval '1 day' then
    perform private.fail('invalid_argument', 'p_from and p_to must be times at most a day apart, p_from first');
  end if;
  select * into z from public.zelk_ins x
   where x.account_id = link.account_id
   order by (x.started_at <= p_to and coalesce(x.ended_at, x.cancelled_at, x.ends_at) >= p_from) desc, x.started_at desc
   limit 1;
  if z.id is null then
    perform private.fail('no_zelk_in');
  end if;
  -- the bundle must end at the fingerprint this laptop last announced for it
  select s.fingerprint into fingerprint from public.link_status s where s.link_id = link.id and s.zelk_in_id = z.id;
  if fingerprint is null and z.reported_by = link.id then
    fingerprint := z.fingerprint;
  end if;
  object_path := link.id || '/' || dispute_id || '.zisnap';
  insert into public.disputes (id, account_id, link_id, zelk_in_id, windows, fingerprint, object_path)
  values (dispute_id, link.account_id, link.id, z.id,
          jsonb_build_array(jsonb_build_object('from', private.iso_time(p_from), 'to', private.iso_time(p_to))),
          fingerprint, object_path);
  return jsonb_build_object('dispute_id', dispute_id, 'zelk_in_id', z.id, 'fingerprint', fingerprint,
                            'path', object_path, 'bucket', 'dispute-videos');
end $$;

create function public.phone_dispute(p_dispute_id text)
returns jsonb
language plpgsql stable security definer set search_path = '' as $$
declare
  uid uuid := private.phone_account();
  d public.disputes;
begin
  if p_dispute_id ~* '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' then
    select * into d from public.disputes x where x.id = p_dispute_id::uuid and x.account_id = uid;
  end if;
  if d.id is null then
    perform private.fail('dispute_not_found');
  end if;
  return jsonb_build_object('dispute_id', d.id, 'link_id', d.link_id, 'zelk_in_id', d.zelk_in_id,
                            'windows', d.windows, 'fingerprint', d.fingerprint, 'bucket', 'dispute-videos',
                            'path', d.object_path, 'sent', d.sent_at is not null,
                            'sent_at', private.iso_time(d.sent_at));
end $$;

-- Whether a stored object is the bundle of one of the signed-in account's
-- disputes (the storage read policy below).
create function public.dispute_object_owned(p_name text)
returns boolean
language sql stable security definer set search_path = '' as $$
  select exists (select 1 from public.disputes d where d.object_path = p_name and d.account_id = auth.uid())
$$;

-- Operator procedures: new agreement documents, the minimum program version,
-- and the live codes (for tests and support).
create function public.admin_documents_bump(p_terms_url text default null, p_privacy_url text default null)
returns jsonb
language plpgsql volatile security definer set search_path = '' as $$
declare
  current public.agreement_documents := private.current_documents();
  next_version integer := coalesce(current.version, 0) + 1;
  terms text := coalesce(p_terms_url, regexp_replace(coalesce(current.terms_url, 'https://zelkin.app/terms'), '\?.*$', '') || '?v=' || next_version);
  privacy text := coalesce(p_privacy_url, regexp_replace(coalesce(current.privacy_url, 'https://zelkin.app/privacy'), '\?.*$', '') || '?v=' || next_version);
begin
  if terms !~ '^https?://\S+$' or privacy !~ '^https?://\S+$' or char_length(terms) > 500 or char_length(privacy) > 500 then
    perform private.fail('invalid_argument', 'document addresses must be http or https addresses');
  end if;
  insert into public.agreement_documents (version, terms_url, privacy_url) values (next_version, terms, privacy);
  return jsonb_build_object('version', next_version, 'terms_url', terms, 'privacy_url', privacy);
end $$;

create function public.admin_set_min_version(p_version text, p_program text default 'app')
returns jsonb
language plpgsql volatile security definer set search_path = '' as $$
begin
  if p_version is null or p_version !~ '^\d+(\.\d+){0,3}$' or char_length(p_version) > 40 then
    perform private.fail('invalid_argument', 'p_version must be a dotted version such as 1.2.3');
  end if;
  if p_program is null or p_program !~ '^[a-z0-9_-]{1,40}$' then
    perform private.fail('invalid_argument', 'p_program must be a short lower-case name');
  end if;
  insert into public.program_versions (program, min_version) values (p_program, p_version)
  on conflict (program) do update set min_version = excluded.min_version;
  return jsonb_build_object('program', p_program, 'min_version', p_version);
end $$;

create function public.admin_live_codes()
returns jsonb
language sql stable security definer set search_path = '' as $$
  select coalesce(jsonb_agg(jsonb_build_object(
           'id', l.id, 'code', l.code, 'device', l.device,
           'expires_at', private.iso_time(l.code_expires_at)) order by l.created_at desc), '[]')
  from public.links l
  where l.code is not null and l.claimed_at is null and l.ended_at is null and l.code_expires_at > now()
$$;

-- Ends the life of a live code at once (a code shown where it should not
-- be); the laptop then gets "code_expired" and makes a new one.
create function public.admin_expire_code(p_code text)
returns jsonb
language plpgsql volatile security definer set search_path = '' as $$
declare
  link_id uuid;
begin
  update public.links l set code_expires_at = now() - interval '1 second'
   where l.code = private.normal_code(p_code) and l.claimed_at is null and l.ended_at is null
  returning l.id into link_id;
  if link_id is null then
    perform private.fail('link_not_found');
  end if;
  return jsonb_build_object('expired', true, 'link_id', link_id);
end $$;

-- How the creation rate sees the caller: "unknown" when the API gateway
-- passes no client address (then every caller shares one allowance).
create function public.admin_rate_client()
returns jsonb
language sql stable security definer set search_path = '' as $$
  select jsonb_build_object('client', private.client_key())
$$;

-- Privileges: nothing in public is callable unless granted here.
revoke execute on all functions in schema public from public, anon, authenticated, service_role;
revoke all on all functions in schema private from public, anon, authenticated;
revoke all on all tables in schema public from anon, authenticated;

grant execute on function
  public.screen_settings(),
  public.screen_link_create(text, text, text),
  public.screen_link_check(text, text, text),
  public.screen_link_agree(text, text, integer, boolean, boolean, boolean),
  public.screen_link_end(text, text),
  public.screen_link_report(text, text, text, text, integer, text, integer, jsonb, integer, text, integer, integer, boolean, jsonb, integer),
  public.screen_link_cancel_zelk_in(text, text, text),
  public.screen_link_dispute_sent(text, text, text)
to anon, service_role;

grant execute on function
  public.phone_claim(text, text),
  public.phone_zelk_in_start(integer, jsonb),
  public.phone_zelk_in_extend(integer),
  public.phone_zelk_in_end(),
  public.phone_link_watch(text, boolean),
  public.phone_link_status(text),
  public.phone_dispute_create(text, timestamptz, timestamptz),
  public.phone_dispute(text),
  public.dispute_object_owned(text)
to authenticated;

grant execute on function
  public.admin_documents_bump(text, text),
  public.admin_set_min_version(text, text),
  public.admin_live_codes(),
  public.admin_expire_code(text),
  public.admin_rate_client()
to service_role;

-- On a hosted project: the private bucket for dispute bundles, written only
-- through signed upload tokens, read by the account that disputed.
do $$
begin
  if to_regclass('storage.buckets') is not null and to_regclass('storage.objects') is not null
     and exists (select 1 from information_schema.columns
                  where table_schema = 'storage' and table_name = 'buckets' and column_name = 'public') then
    insert into storage.buckets (id, name, public) values ('dispute-videos', 'dispute-videos', false)
    on conflict (id) do nothing;
    if not exists (select 1 from pg_policies where schemaname = 'storage' and tablename = 'objects'
                                                and policyname = 'dispute bundles readable by their account') then
      create policy "dispute bundles readable by their account" on storage.objects
        for select to authenticated
        using (bucket_id = 'dispute-videos' and public.dispute_object_owned(name));
    end if;
  end if;
end $$;
