import type { Shell } from "../shell/host";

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
