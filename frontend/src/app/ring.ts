/** Keeps the last `limit` lines; older ones drop off the front. */
export class LineRing {
  private lines: string[] = [];
  constructor(readonly limit: number) {}

  push(line: string): void {
    this.lines.push(line);
    if (this.lines.length > this.limit) this.lines.splice(0, this.lines.length - this.limit);
  }

  clear(): void {
    this.lines = [];
  }

  all(): readonly string[] {
    return this.lines;
  }
}
