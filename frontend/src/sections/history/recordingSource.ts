// Where the player reads a recording from: on Linux the file's bytes through the shell's
// file-system service, which reads only inside the recordings folder, into an in-memory
// object; elsewhere an address of the shell's asset protocol.
import { commands, shell } from "../../lib/native";

export async function recordingUrl(fileName: string, platform: string): Promise<string | null> {
  try {
    const path = await commands.getAudioFilePath(fileName);
    if (path.status !== "ok") return null;
    if (platform === "linux") {
      const bytes = await shell.readFile(path.data);
      return URL.createObjectURL(new Blob([bytes], { type: "audio/wav" }));
    }
    return `asset://localhost/${encodeURIComponent(path.data)}`;
  } catch (error) {
    console.error("Failed to get audio file path:", error);
    return null;
  }
}
