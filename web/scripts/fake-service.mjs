#!/usr/bin/env node
// Starts the fake service for a run of the real program:
//   node web/scripts/fake-service.mjs --port 8443 [--node-host 127.0.0.1] [--node-password secret]
//                                     [--hostile-about]
// (--hostile-about: the about page tries the shell's message channel as a hostile page would)
// and prints one line, "ready {json}", once it listens (origin, CA file, the demo account).
import { rmSync } from "node:fs";
import { parseArgs } from "node:util";
import { defaultNodes, DEMO_USER, startFakeService } from "../tests/support/fake-service.js";

const { values } = parseArgs({
  options: {
    port: { type: "string", default: "8443" },
    "node-host": { type: "string", default: "127.0.0.1" },
    "node-password": { type: "string", default: "vintrel-test" },
    "hostile-about": { type: "boolean", default: false },
  },
});

const port = Number(values.port);
if (!Number.isInteger(port) || port < 0 || port > 65535) {
  console.error(`bad --port ${values.port}`);
  process.exit(2);
}

const service = await startFakeService({
  port,
  nodes: defaultNodes({ host: values["node-host"], password: values["node-password"] }),
  hostileAbout: values["hostile-about"],
});
console.log(`ready ${JSON.stringify({ origin: service.origin, ca: service.certificates.caFile, ...DEMO_USER })}`);

async function stop() {
  await service.close();
  rmSync(service.certificates.dir, { recursive: true, force: true });
  process.exit(0);
}
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
