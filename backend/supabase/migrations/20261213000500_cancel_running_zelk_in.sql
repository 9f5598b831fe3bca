-- The laptop cancels only the zelk in its link's account is running now: a
-- finished zelk in stays finished, another account's stays unknown. Asking
-- again for a zelk in this laptop already cancelled answers as the first time,
-- so a reply lost on the way can be retried.
create or replace function public.screen_link_cancel_zelk_in(p_id text, p_secret text, p_zelk_in_id text)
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
  if target.cancelled_at is not null and target.cancelled_by = 'laptop' then
    return jsonb_build_object('cancelled', true, 'zelk_in_id', target.id);
  end if;
  if target.cancelled_at is not null or target.ended_at is not null or target.ends_at <= now() then
    perform private.fail('zelk_in_not_running');
  end if;
  update public.zelk_ins set cancelled_at = now(), cancelled_by = 'laptop' where id = target.id;
  return jsonb_build_object('cancelled', true, 'zelk_in_id', target.id);
end $$;

-- What the phone shows of a zelk in says in one word how it stands, so a
-- zelk in cancelled from the laptop is plain to see.
create or replace function private.zelk_in_json(z public.zelk_ins) returns jsonb
language sql stable set search_path = '' as $$
  select jsonb_build_object(
    'id', z.id,
    'state', case when z.cancelled_at is not null then 'cancelled'
                  when z.ended_at is not null then 'ended'
                  when z.ends_at <= now() then 'over'
                  else 'running' end,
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
