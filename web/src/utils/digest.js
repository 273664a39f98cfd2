import md5 from "js-md5";

// What the service gets instead of a typed password: its MD5 digest, lower-case hex.
export function passwordDigest(password) {
  return md5(password);
}
