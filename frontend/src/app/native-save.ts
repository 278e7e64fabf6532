import { rejectionText, type Shell } from "../shell/host";
import type { NoteOutcome } from "./notes";

/** The most the shell takes in one chunk of a native save. */
export const SAVE_CHUNK_BYTES = 8 * 1024 * 1024;

/**
 * Saves bytes through the native save dialog in slices. Resolves to the shell's result, or null
 * when the user cancelled the dialog. On any failure the save is cancelled and the first failure
 * is passed on.
 */
export async function saveInChunks(
  shell: Shell,
  fileName: string,
  data: Uint8Array,
): Promise<unknown> {
  const token = await shell.call("begin_native_file_save", { fileName });
  if (token === null || token === undefined) return null;
  try {
    for (let offset = 0; offset < data.byteLength; offset += SAVE_CHUNK_BYTES) {
      const slice = data.subarray(offset, Math.min(offset + SAVE_CHUNK_BYTES, data.byteLength));
      await shell.callRaw("append_native_file_save_chunk", slice, {
        "x-vozev-save-token": token,
      });
    }
    return await shell.call("finish_native_file_save", { token });
  } catch (first) {
    await shell.call("cancel_native_file_save", { token }).catch(() => {});
    throw first;
  }
}

/**
 * What to tell the user about a finished save: the file's name and the folder it went to, with a
 * button that shows it there. The shell answers a save with the file's name (the log export with
 * its whole path) and knows the folder of each save it made for the page. A failure to show the
 * folder goes to `failed`.
 */
export async function savedOutcome(
  shell: Shell,
  result: unknown,
  failed: (text: string) => void,
): Promise<NoteOutcome> {
  if (typeof result !== "string" || result === "") return "Saved.";
  const name = result.split(/[\\/]/).at(-1) || result;
  const folder = await shell.call("native_saved_file_folder", { name }).catch(() => null);
  if (typeof folder !== "string" || folder === "") return `Saved as ${result}.`;
  return {
    text: `Saved as ${name} in ${folder}.`,
    actions: [
      {
        label: "Show in folder",
        run: () =>
          shell.call("reveal_native_saved_file", { name }).then(
            () => undefined,
            (e) => failed(rejectionText(e) || `The folder ${folder} could not be shown.`),
          ),
      },
    ],
  };
}
