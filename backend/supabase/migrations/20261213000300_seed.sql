-- Starting data: the distraction list with every timing at its default,
-- version 1 of the agreement documents, and the lowest program version served.
--
-- The blocklist is searched as whole words in window titles, web addresses
-- and program names; apps are matched by exact program name (Windows names
-- without ".exe", lower case); sites by host name and its sub-domains.
-- The video site is not listed: the laptop asks about it instead.

insert into public.screen_settings (id, blocklist, apps, sites)
values (true,
  '[
    "netflix", "hulu", "disney+", "disney plus", "prime video", "hbo max", "crunchyroll", "paramount+",
    "peacock", "twitch", "kick.com", "tiktok", "instagram", "facebook", "snapchat", "reddit", "9gag",
    "pinterest", "tumblr", "steam", "epic games", "battle.net", "roblox", "minecraft", "fortnite",
    "league of legends", "valorant", "counter-strike", "genshin impact", "chess.com", "lichess",
    "poki", "crazygames", "miniclip", "coolmath games"
  ]'::jsonb,
  '[
    {"name": "Steam", "win": ["steam", "steamwebhelper"], "mac": ["steam_osx", "steam helper"]},
    {"name": "Epic Games", "win": ["epicgameslauncher"], "mac": ["epicgameslauncher", "epic games launcher"]},
    {"name": "Battle.net", "win": ["battle.net", "battle.net launcher"], "mac": ["battle.net"]},
    {"name": "Riot Client", "win": ["riotclientservices", "riotclientux", "leagueclient", "valorant"], "mac": ["riot client", "leagueclient"]},
    {"name": "EA app", "win": ["eadesktop", "origin"], "mac": ["ea app", "origin"]},
    {"name": "Ubisoft Connect", "win": ["upc", "ubisoftconnect", "uplay"], "mac": []},
    {"name": "GOG Galaxy", "win": ["galaxyclient"], "mac": ["gog galaxy"]},
    {"name": "Xbox", "win": ["xboxapp", "xboxpcapp", "gamingservices"], "mac": []},
    {"name": "Roblox", "win": ["robloxplayerbeta", "robloxstudiobeta"], "mac": ["roblox", "robloxplayer"]},
    {"name": "Minecraft", "win": ["minecraft", "minecraftlauncher", "minecraft.windows"], "mac": ["minecraft", "minecraftlauncher"]},
    {"name": "Fortnite", "win": ["fortniteclient-win64-shipping", "fortnitelauncher"], "mac": ["fortniteclient-mac-shipping"]},
    {"name": "Netflix", "win": ["netflix", "wwahost"], "mac": ["netflix"]},
    {"name": "Prime Video", "win": ["primevideo", "amazonvideo"], "mac": ["prime video"]},
    {"name": "Disney+", "win": ["disneyplus", "disney+"], "mac": ["disney+"]},
    {"name": "TikTok", "win": ["tiktok"], "mac": ["tiktok"]},
    {"name": "Instagram", "win": ["instagram"], "mac": ["instagram"]},
    {"name": "Facebook", "win": ["facebook"], "mac": ["facebook"]}
  ]'::jsonb,
  '[
    "netflix.com", "hulu.com", "disneyplus.com", "primevideo.com", "max.com", "hbomax.com",
    "crunchyroll.com", "paramountplus.com", "peacocktv.com", "twitch.tv", "kick.com", "tiktok.com",
    "instagram.com", "facebook.com", "x.com", "twitter.com", "snapchat.com", "reddit.com", "9gag.com",
    "pinterest.com", "tumblr.com", "store.steampowered.com", "steamcommunity.com", "epicgames.com",
    "roblox.com", "minecraft.net", "chess.com", "lichess.org", "poki.com", "crazygames.com",
    "miniclip.com", "coolmathgames.com", "itch.io", "friv.com"
  ]'::jsonb)
on conflict (id) do nothing;

insert into public.agreement_documents (version, terms_url, privacy_url)
values (1, 'https://zelkin.app/terms?v=1', 'https://zelkin.app/privacy?v=1')
on conflict (version) do nothing;

insert into public.program_versions (program, min_version)
values ('app', '0.0.0')
on conflict (program) do nothing;
