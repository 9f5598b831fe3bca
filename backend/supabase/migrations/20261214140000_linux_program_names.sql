-- Program names on Linux for the listed apps that have a Linux build.
--
-- Each apps entry gains a "linux" list beside "win" and "mac": the names the
-- program runs as on Linux (the executable's file name, lower case). The
-- laptop consults all three lists on every platform; older laptops ignore the
-- new key. Apps without a Linux build keep no "linux" list, which the laptop
-- reads as an empty one.
--
-- Only entries that still carry their starting name and have no "linux" list
-- yet are touched, so a list an operator has already edited keeps its edits.

with linux_names (name, linux) as (
  values
    ('Steam', '["steam", "steamwebhelper"]'::jsonb),
    ('Minecraft', '["minecraft-launcher"]'::jsonb)
)
update public.screen_settings s
   set apps = (
     select coalesce(jsonb_agg(
              case when jsonb_typeof(e) = 'object' and not e ? 'linux' and n.linux is not null
                   then e || jsonb_build_object('linux', n.linux)
                   else e end
              order by a.position), '[]'::jsonb)
       from jsonb_array_elements(s.apps) with ordinality as a(e, position)
       left join linux_names n on n.name = a.e ->> 'name')
 where s.id and jsonb_typeof(s.apps) = 'array';
