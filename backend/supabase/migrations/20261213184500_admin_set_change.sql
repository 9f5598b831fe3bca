-- Operators choose how the laptop treats screen change without keyboard or
-- mouse use: not at all, counted quietly (shadow), or as a warning (live),
-- and over how many seconds and what share of a screen.
create function public.admin_set_change(p_mode text, p_seconds integer default null, p_percent integer default null)
returns jsonb
language plpgsql volatile security definer set search_path = '' as $$
declare
  s public.screen_settings;
begin
  if p_mode is null or p_mode not in ('off', 'shadow', 'live') then
    perform private.fail('invalid_argument', 'p_mode must be off, shadow or live');
  end if;
  if p_seconds is not null and (p_seconds < 3 or p_seconds > 600) then
    perform private.fail('invalid_argument', 'p_seconds must be from 3 to 600');
  end if;
  if p_percent is not null and (p_percent < 1 or p_percent > 100) then
    perform private.fail('invalid_argument', 'p_percent must be from 1 to 100');
  end if;
  insert into public.screen_settings (id) values (true) on conflict (id) do nothing;
  update public.screen_settings
     set change_mode = p_mode,
         change_seconds = coalesce(p_seconds, change_seconds),
         change_percent = coalesce(p_percent, change_percent)
   where id
  returning * into s;
  return jsonb_build_object('mode', s.change_mode, 'seconds', s.change_seconds, 'percent', s.change_percent);
end $$;

revoke execute on function public.admin_set_change(text, integer, integer) from public, anon, authenticated;
grant execute on function public.admin_set_change(text, integer, integer) to service_role;
