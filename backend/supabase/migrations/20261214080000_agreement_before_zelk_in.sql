-- Nothing is read on a laptop before its user agreed there to the current
-- documents. The phone cannot start a zelk in for an account that has not
-- agreed ("agreement_needed": agree on the laptop first), and a laptop of such
-- an account is not told of a running zelk in, so it shows the agreement and
-- reads nothing. New documents published during a zelk in therefore pause the
-- laptop's checks until the user agrees to them; the zelk in itself runs on.

-- Whether the account agreed to the current documents; with no documents
-- published there is nothing to agree to.
create function private.agreed_to_current(p_account uuid) returns boolean
language sql stable set search_path = '' as $$
  select case when d.version is null then true
              else exists (select 1 from public.account_agreements g
                            where g.account_id = p_account and g.version = d.version) end
    from (select (private.current_documents()).version) d(version)
$$;
revoke all on function private.agreed_to_current(uuid) from public, anon, authenticated;

create or replace function public.phone_zelk_in_start(p_minutes integer, p_study_sites jsonb default '[]')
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
  if not private.agreed_to_current(uid) then
    perform private.fail('agreement_needed', 'agree on the laptop first');
  end if;
  if (private.running_zelk_in(uid)).id is not null then
    perform private.fail('zelk_in_running');
  end if;
  insert into public.zelk_ins (account_id, ends_at, study_sites)
  values (uid, now() + make_interval(mins => p_minutes), sites)
  returning * into z;
  return private.zelk_in_json(z);
end $$;

-- What the laptop learns from every report: as before, but a running zelk in
-- only once the account agreed to the current documents.
create or replace function private.report_reply(p_link public.links) returns jsonb
language plpgsql volatile set search_path = '' as $$
declare
  reply jsonb;
  username text;
  docs public.agreement_documents;
  agreed boolean := true;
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
    if running.id is not null and agreed then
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

revoke all on all functions in schema private from public, anon, authenticated;
revoke execute on function public.phone_zelk_in_start(integer, jsonb) from public, anon, service_role;
grant execute on function public.phone_zelk_in_start(integer, jsonb) to authenticated;
