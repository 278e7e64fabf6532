/**
 * Private keys real in shape, made afresh for each test run: PEM in every form the system's tools
 * write, OpenSSH and PuTTY files built from generated keys as their tools lay them out, and JWK.
 */
import { createSecretKey, generateKeyPairSync, randomBytes, type KeyObject } from "node:crypto";

export interface TextKey {
  name: string;
  /** The key's text as its tool writes it, lines ending in a line feed. */
  text: string;
  /** Its base64 lines: the material that must never reach a report. */
  body: string[];
}

const wrap = (base64: string, width: number) => base64.match(new RegExp(`.{1,${width}}`, "g")) ?? [];

const u32 = (n: number) => {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(n);
  return b;
};
const sshString = (b: Buffer | string) => {
  const bytes = typeof b === "string" ? Buffer.from(b) : b;
  return Buffer.concat([u32(bytes.length), bytes]);
};
/** An unsigned big-endian integer as SSH writes it: a leading zero when its top bit is set. */
const mpint = (b: Buffer) => sshString(b[0] & 0x80 ? Buffer.concat([Buffer.from([0]), b]) : b);
const jwkBytes = (value: unknown) => Buffer.from(String(value), "base64url");

function rsaParts(key: KeyObject) {
  const jwk = key.export({ format: "jwk" });
  const [n, e, d, p, q, qi] = [jwk.n, jwk.e, jwk.d, jwk.p, jwk.q, jwk.qi].map(jwkBytes);
  return { n, e, d, p, q, qi };
}

/** An unencrypted openssh-key-v1 file, wrapped at 70 columns as ssh-keygen does. */
function openSsh(publicBlob: Buffer, privateFields: Buffer): string {
  const check = randomBytes(4);
  let secret = Buffer.concat([check, check, privateFields, sshString("user@example")]);
  const padding: number[] = [];
  for (let i = 1; (secret.length + padding.length) % 8 !== 0; i++) padding.push(i);
  secret = Buffer.concat([secret, Buffer.from(padding)]);
  const blob = Buffer.concat([
    Buffer.from("openssh-key-v1\0"),
    sshString("none"),
    sshString("none"),
    sshString(""),
    u32(1),
    sshString(publicBlob),
    sshString(secret),
  ]);
  return ["-----BEGIN OPENSSH PRIVATE KEY-----", ...wrap(blob.toString("base64"), 70), "-----END OPENSSH PRIVATE KEY-----", ""].join("\n");
}

/** A PuTTY key file (version 3, unencrypted); the MAC is random, as the shape is what counts. */
function putty(publicBlob: Buffer, privateBlob: Buffer): string {
  const pub = wrap(publicBlob.toString("base64"), 64);
  const priv = wrap(privateBlob.toString("base64"), 64);
  return [
    "PuTTY-User-Key-File-3: ssh-rsa",
    "Encryption: none",
    "Comment: rsa-key-20240101",
    `Public-Lines: ${pub.length}`,
    ...pub,
    `Private-Lines: ${priv.length}`,
    ...priv,
    `Private-MAC: ${randomBytes(32).toString("hex")}`,
    "",
  ].join("\n");
}

/** A key's text and its secret base64 lines (a PuTTY file's public lines are no secret). */
function textKey(name: string, text: string): TextKey {
  const lines = text.split("\n");
  const privateLines = lines.findIndex((line) => line.startsWith("Private-Lines:"));
  const body = lines.slice(privateLines + 1).filter((line) => /^[A-Za-z0-9+/]+={0,2}$/.test(line) && line.length >= 16);
  return { name, text, body };
}

export function generatedKeys() {
  const rsa = generateKeyPairSync("rsa", { modulusLength: 2048 });
  const ec = generateKeyPairSync("ec", { namedCurve: "P-256" });
  const ed = generateKeyPairSync("ed25519");
  const pem = (key: KeyObject, type: "pkcs1" | "pkcs8" | "sec1", cipher?: string) =>
    String(key.export(cipher ? { type, format: "pem", cipher, passphrase: "correct horse" } : { type, format: "pem" }));

  const r = rsaParts(rsa.privateKey);
  const rsaPublic = Buffer.concat([sshString("ssh-rsa"), mpint(r.e), mpint(r.n)]);
  const edJwk = ed.privateKey.export({ format: "jwk" });
  const [edX, edD] = [jwkBytes(edJwk.x), jwkBytes(edJwk.d)];
  const edPublic = Buffer.concat([sshString("ssh-ed25519"), sshString(edX)]);

  const texts: TextKey[] = [
    textKey("RSA PKCS #1", pem(rsa.privateKey, "pkcs1")),
    textKey("RSA PKCS #8", pem(rsa.privateKey, "pkcs8")),
    textKey("encrypted RSA PKCS #1", pem(rsa.privateKey, "pkcs1", "aes-256-cbc")),
    textKey("encrypted PKCS #8", pem(ec.privateKey, "pkcs8", "aes-256-cbc")),
    textKey("EC SEC 1", pem(ec.privateKey, "sec1")),
    textKey("Ed25519 PKCS #8", pem(ed.privateKey, "pkcs8")),
    textKey(
      "OpenSSH RSA",
      openSsh(rsaPublic, Buffer.concat([sshString("ssh-rsa"), mpint(r.n), mpint(r.e), mpint(r.d), mpint(r.qi), mpint(r.p), mpint(r.q)])),
    ),
    textKey(
      "OpenSSH Ed25519",
      openSsh(edPublic, Buffer.concat([sshString("ssh-ed25519"), sshString(edX), sshString(Buffer.concat([edD, edX]))])),
    ),
    textKey("PuTTY RSA", putty(rsaPublic, Buffer.concat([mpint(r.d), mpint(r.p), mpint(r.q), mpint(r.qi)]))),
  ];

  const otherPrime = rsaParts(generateKeyPairSync("rsa", { modulusLength: 1024 }).privateKey);
  const jwks: Array<{ name: string; jwk: Record<string, unknown> }> = [
    { name: "RSA", jwk: rsa.privateKey.export({ format: "jwk" }) },
    { name: "EC", jwk: ec.privateKey.export({ format: "jwk" }) },
    { name: "OKP", jwk: ed.privateKey.export({ format: "jwk" }) },
    { name: "oct", jwk: createSecretKey(randomBytes(32)).export({ format: "jwk" }) },
    {
      name: "RSA with other primes",
      jwk: {
        ...rsa.privateKey.export({ format: "jwk" }),
        oth: [{ r: otherPrime.p.toString("base64url"), d: otherPrime.d.toString("base64url").slice(0, 86), t: otherPrime.qi.toString("base64url") }],
      },
    },
  ];
  return { texts, jwks };
}

/** The private values of a JWK, those of its other primes too. */
export function jwkSecrets(jwk: Record<string, unknown>): string[] {
  const values: string[] = [];
  for (const name of ["d", "p", "q", "dp", "dq", "qi", "k"]) if (typeof jwk[name] === "string") values.push(jwk[name] as string);
  for (const prime of (jwk.oth as Array<Record<string, string>> | undefined) ?? []) values.push(prime.r, prime.d, prime.t);
  return values;
}

/** Every 16-character piece of the secrets that shows in `out`. */
export function leakedPieces(out: string, secrets: string[]): string[] {
  const found: string[] = [];
  for (const secret of secrets) {
    for (let i = 0; i + 16 <= secret.length; i++) {
      const piece = secret.slice(i, i + 16);
      if (out.includes(piece)) {
        found.push(piece);
        break;
      }
    }
  }
  return found;
}
