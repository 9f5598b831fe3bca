-- The laptop's remote procedures, called with the publishable key.
--
-- The link's id and secret are the laptop's only credentials. Expected
-- outcomes are raised as errors whose message is a code word:
-- link_not_found, code_expired, slow_down, documents_changed,
-- and invalid_argument (with the reason in the detail) for malformed input.

alter default privileges in schema private revoke execute on functions from public;

-- The link named by id and secret, locked for this call. Unknown ids, ended
-- links, links whose account is gone and wrong secrets all look the same to
-- the caller. An unclaimed link whose code ran out is "code_expired" unless
-- p_allow_expired.
create function private.link_for(p_id text, p_secret text, p_allow_expired boolean default false)
returns public.links
language plpgsql volatile set search_path = '' as $$
declare
  link public.links;
  given bytea := private.secret_hash(left(coalesce(p_secret, ''), 500));
begin
  if p_id ~* '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' then
    select * into link from public.links l
     where l.id = p_id::uuid and l.ended_at is null
       and (l.claimed_at is null or l.account_id is not null)
     for update;
  end if;
  if link.id is null then
    perform private.same_bytes(given, given);
    perform private.fail('link_not_found');
  end if;
  if not private.same_bytes(link.secret_hash, given) then
    perform private.fail('link_not_found');
  end if;
  if link.claimed_at is null and link.code_expires_at <= now() and not p_allow_expired then
    perform private.fail('code_expired');
  end if;
  return link;
end $$;

-- The settings object of screen_settings, also merged into the create reply.
create function private.settings_object() returns jsonb
language sql stable set search_path = '' as $$
  select jsonb_build_object(
    'blocklist', s.blocklist,
    'apps', s.apps,
    'sites', s.sites,
    'app_url', s.app_url,
    'change', jsonb_build_object('mode', s.change_mode, 'seconds', s.change_seconds, 'percent', s.change_percent),
    'memory', jsonb_build_object('seconds', s.memory_seconds, 'every_seconds', s.memory_every_seconds),
    'settings', jsonb_build_object(
      'warning_seconds', s.warning_seconds,
      'lost_seconds', s.lost_seconds,
      'reshare_seconds', s.reshare_seconds,
      'snapshot_seconds', s.snapshot_seconds,
      'warning_allowance', s.warning_allowance))
  from public.screen_settings s
  where s.id
$$;

create function private.settings_row() returns public.screen_settings
language plpgsql stable set search_path = '' as $$
declare
  s public.screen_settings;
begin
  select * into s from public.screen_settings where id;
  if s.id is null then
    -- no row yet: every column at its default
    s := row(true, '[]', '[]', '[]', null, 'shadow', 10, 10, 30, 2, 5, 60, 10, 10, 2, 600, 60, 1200, 7200)::public.screen_settings;
  end if;
  return s;
end $$;

-- The account's running zelk in, if any.
create function private.running_zelk_in(p_account uuid) returns public.zelk_ins
language sql stable set search_path = '' as $$
  select z.* from public.zelk_ins z
   where z.account_id = p_account and z.ended_at is null and z.cancelled_at is null and z.ends_at > now()
   order by z.started_at desc
   limit 1
$$;

create function private.current_documents() returns public.agreement_documents
language sql stable set search_path = '' as $$
  select d.* from public.agreement_documents d order by d.version desc limit 1
$$;

-- What the laptop learns from every report.
create function private.report_reply(p_link public.links) returns jsonb
language plpgsql stable set search_path = '' as $$
declare
  reply jsonb;
  username text;
  docs public.agreement_documents;
  agreed boolean;
  running public.zelk_ins;
  minimum text;
  uploads jsonb := '[]';
  token_seconds integer := (private.settings_row()).upload_token_seconds;
  d record;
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

    for d in select * from public.disputes x where x.link_id = p_link.id and x.sent_at is null order by x.created_at loop
      token := private.upload_token(d.object_path, token_seconds);
      continue when token is null;
      uploads := uploads || jsonb_build_array(jsonb_build_object(
        'dispute_id', d.id, 'zelk_in_id', d.zelk_in_id, 'windows', d.windows,
        'fingerprint', d.fingerprint, 'path', d.object_path, 'token', token));
    end loop;
  end if;
  return reply || jsonb_build_object('dispute_uploads', uploads);
end $$;

create function public.screen_settings() returns jsonb
language plpgsql stable security definer set search_path = '' as $$
begin
  return coalesce(private.settings_object(), '{}');
end $$;

-- A new link with a fresh code and secret. The older form sends p_device alone.
create function public.screen_link_create(p_device text, p_program text default null, p_version text default null)
returns jsonb
language plpgsql volatile security definer set search_path = '' as $$
declare
  s public.screen_settings := private.settings_row();
  client text := private.client_key();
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

  -- one creation at a time per client, so the rate count below is exact
  perform pg_advisory_xact_lock(hashtext('screen_link_create:' || client));
  if (select count(*) from public.links l
       where l.client_key = client and l.created_at > now() - interval '1 minute') >= s.creates_per_minute_per_client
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
      insert into public.links (code, code_expires_at, secret_hash, device, program, version, client_key)
      values (new_code, now() + make_interval(secs => s.code_lifetime_seconds), private.secret_hash(secret),
              btrim(p_device), p_program, p_version, client)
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

-- The link check: the reply carries a fresh nonce; the next call answers it
-- with lower-case hex of HMAC-SHA-256(key = the link secret, message = the
-- nonce), both as UTF-8. Each nonce is good for one answer within 10 minutes.
create function public.screen_link_check(p_id text, p_secret text, p_answer text default null)
returns jsonb
language plpgsql volatile security definer set search_path = '' as $$
declare
  link public.links := private.link_for(p_id, p_secret);
  verified boolean := false;
  expected bytea;
  nonce text := encode(extensions.gen_random_bytes(16), 'hex');
begin
  if link.check_nonce is not null and link.check_nonce_at > now() - interval '10 minutes'
     and p_answer ~* '^[0-9a-f]{64}$' then
    expected := extensions.hmac(convert_to(link.check_nonce, 'UTF8'), convert_to(p_secret, 'UTF8'), 'sha256');
    verified := private.same_bytes(expected, decode(lower(p_answer), 'hex'));
  end if;
  update public.links
     set check_nonce = nonce, check_nonce_at = now(),
         checked_at = case when verified then now() else checked_at end
   where id = link.id;
  return jsonb_build_object('verified', verified, 'nonce', nonce);
end $$;

create function public.screen_link_agree(p_id text, p_secret text, p_version integer,
                                         p_adult boolean, p_terms boolean, p_screen boolean)
returns jsonb
language plpgsql volatile security definer set search_path = '' as $$
declare
  link public.links := private.link_for(p_id, p_secret);
  docs public.agreement_documents := private.current_documents();
begin
  if link.account_id is null then
    perform private.fail('not_claimed');
  end if;
  if p_adult is not true or p_terms is not true or p_screen is not true then
    perform private.fail('invalid_argument', 'all three of p_adult, p_terms and p_screen must be true');
  end if;
  if docs.version is null or p_version is distinct from docs.version then
    perform private.fail('documents_changed');
  end if;
  insert into public.account_agreements (account_id, version, adult, terms, screen, link_id)
  values (link.account_id, docs.version, true, true, true, link.id)
  on conflict (account_id, version) do update set agreed_at = now(), link_id = excluded.link_id;
  return jsonb_build_object('agreed', true, 'version', docs.version);
end $$;

-- Ends the link for good. Works for an unclaimed link whose code ran out too.
create function public.screen_link_end(p_id text, p_secret text)
returns jsonb
language plpgsql volatile security definer set search_path = '' as $$
declare
  link public.links := private.link_for(p_id, p_secret, true);
begin
  update public.links set ended_at = now(), code = null, watching = false where id = link.id;
  insert into public.link_status (link_id, state, reason) values (link.id, 'not_sharing', 'unlinked')
  on conflict (link_id) do update set state = 'not_sharing', reason = 'unlinked', reported_at = now();
  return jsonb_build_object('ended', true);
end $$;

-- The status report. Every argument after p_secret has a default, so the
-- older forms (without p_keys/p_open/p_shadow, without p_changed_ago/
-- p_typing_ago) and the page-closed beacon resolve to this one procedure.
create function public.screen_link_report(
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

  if zelk_in is not null and link.account_id is not null then
    update public.zelk_ins z
       set distractions = coalesce(p_distractions, 0), reasons = v_reasons,
           snapshots = coalesce(p_snapshots, 0), fingerprint = p_fingerprint,
           reported_by = link.id, reported_at = now()
     where z.id = zelk_in and z.account_id = link.account_id;
  end if;

  return private.report_reply(link);
end $$;

create function public.screen_link_cancel_zelk_in(p_id text, p_secret text, p_zelk_in_id text)
returns jsonb
language plpgsql volatile security definer set search_path = '' as $$
declare
  link public.links := private.link_for(p_id, p_secret);
  target public.zelk_ins;
begin
  if link.account_id is not null
     and p_zelk_in_id ~* '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' then
    select * into target from public.zelk_ins z
     where z.id = p_zelk_in_id::uuid and z.account_id = link.account_id
     for update;
  end if;
  if target.id is null then
    perform private.fail('zelk_in_not_found');
  end if;
  if target.cancelled_at is null then
    update public.zelk_ins set cancelled_at = now(), cancelled_by = 'laptop' where id = target.id;
  end if;
  return jsonb_build_object('cancelled', true, 'zelk_in_id', target.id);
end $$;

create function public.screen_link_dispute_sent(p_id text, p_secret text, p_dispute text)
returns jsonb
language plpgsql volatile security definer set search_path = '' as $$
declare
  link public.links := private.link_for(p_id, p_secret);
  dispute uuid;
begin
  if p_dispute ~* '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' then
    update public.disputes d set sent_at = coalesce(d.sent_at, now())
     where d.id = p_dispute::uuid and d.link_id = link.id
    returning d.id into dispute;
  end if;
  if dispute is null then
    perform private.fail('dispute_not_found');
  end if;
  return jsonb_build_object('sent', true, 'dispute_id', dispute);
end $$;
