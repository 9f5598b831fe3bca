// The page's beat: the current time every 250 ms. Workers keep their timers when the page is
// hidden, where the page's own timers are throttled.
setInterval(() => {
  (self as unknown as Worker).postMessage(Date.now());
}, 250);
