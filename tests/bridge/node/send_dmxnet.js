// Sends one universe of ArtDmx with the dmxnet package:
// node send_dmxnet.js <destination> <universe 0-15> <seed>
// Channel n (1-based) carries (seed + (n - 1) * 7) % 256.
'use strict';
const { dmxnet } = require('dmxnet');

const [destination, universe, seed] = process.argv.slice(2);
const node = new dmxnet({ log: { level: 'error' } });
const sender = node.newSender({
  ip: destination,
  net: 0,
  subnet: 0,
  universe: Number(universe),
  base_refresh_interval: 50,
});
for (let channel = 0; channel < 512; channel++) {
  sender.prepChannel(channel, (Number(seed) + channel * 7) % 256);
}
sender.transmit();
// dmxnet keeps timers of its own running: stop after a few refreshes.
setTimeout(() => {
  sender.stop();
  process.exit(0);
}, 300);
