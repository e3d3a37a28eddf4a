// Where the player reads a recording from: on Linux the file's bytes through the shell's
// file-system service, which reads only inside the recordings folder, into an in-memory
// object; elsewhere an address of the shell's asset protocol.
import { commands, shell } from "../../lib/native";

export interface Recording {
  url: string;
  // Seconds, read from the file's own header when the page holds its bytes: the web view
  // reports no duration for an in-memory WAV until it has played it through.
  duration: number | null;
}

const ascii = (bytes: Uint8Array, at: number) => String.fromCharCode(...bytes.subarray(at, at + 4));

// The length of a RIFF/WAVE file's samples in seconds, or null when the header says nothing
// usable. A data chunk whose size runs past the end (a recording cut short) counts what is there.
export function wavDuration(bytes: Uint8Array): number | null {
  if (bytes.length < 12 || ascii(bytes, 0) !== "RIFF" || ascii(bytes, 8) !== "WAVE") return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let byteRate = 0;
  for (let at = 12; at + 8 <= bytes.length; ) {
    const id = ascii(bytes, at);
    const size = view.getUint32(at + 4, true);
    if (id === "fmt " && at + 16 <= bytes.length) byteRate = view.getUint32(at + 16, true);
    if (id === "data") {
      if (!(byteRate > 0)) return null;
      return Math.min(size, bytes.length - at - 8) / byteRate;
    }
    at += 8 + size + (size % 2);
  }
  return null;
}

export async function recordingUrl(fileName: string, platform: string): Promise<Recording | null> {
  try {
    const path = await commands.getAudioFilePath(fileName);
    if (path.status !== "ok") return null;
    if (platform === "linux") {
      const bytes = await shell.readFile(path.data);
      return { url: URL.createObjectURL(new Blob([bytes], { type: "audio/wav" })), duration: wavDuration(bytes) };
    }
    return { url: `asset://localhost/${encodeURIComponent(path.data)}`, duration: null };
  } catch (error) {
    console.error("Failed to get audio file path:", error);
    return null;
  }
}
