import { describe, expect, it } from "vitest";
import { requestLines } from "./backend-requests";

describe("requestLines", () => {
  it("counts the request line at the start of each read, by method and path without the query", () => {
    const trace = [
      `101 recvfrom(17, "POST /rest/v1/rpc/screen_link_check HTTP/1.1\\r\\nAuthorization: Bearer x"..., 8192, 0, NULL, NULL) = 748`,
      `101 recvfrom(18, "OPTIONS /rest/v1/rpc/screen_link_check HTTP/1.1\\r\\nOrigin: zelkin-app:"..., 8192, 0, NULL, NULL) = 300`,
      `101 recvfrom(17, "POST /rest/v1/rpc/screen_link_check?select=* HTTP/1.1\\r\\n"..., 8192, 0, NULL, NULL) = 700`,
      // A body read on its own, a database reply and an end of stream are no requests.
      `101 recvfrom(17, "{\\"p_id\\":\\"POST /rest/v1/x\\"}", 8192, 0, NULL, NULL) = 24`,
      `102 recvfrom(8, "1\\0\\0\\0\\0042\\0\\0\\0\\4T", 16384, 0, NULL, NULL) = 337`,
      `101 recvfrom(19, "", 8192, 0, NULL, NULL) = 0`,
    ].join("\n");
    expect([...requestLines(trace)]).toEqual([
      ["POST /rest/v1/rpc/screen_link_check", 2],
      ["OPTIONS /rest/v1/rpc/screen_link_check", 1],
    ]);
  });
});
