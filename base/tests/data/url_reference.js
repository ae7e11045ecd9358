// Reference for the URL table: Node's built-in WHATWG URL. Reads the table (a JSON array of
// inputs) and prints, for each, its components and the text left after clearing the user name,
// password, path, query and fragment with the URL setters; null where the input does not parse.
'use strict';
const fs = require('fs');
const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const results = cases.map((input) => {
  let url;
  try {
    url = new URL(input);
  } catch (error) {
    return null;
  }
  const parts = {
    href: url.href,
    protocol: url.protocol,
    username: url.username,
    password: url.password,
    host: url.host,
    hostname: url.hostname,
    port: url.port,
    pathname: url.pathname,
    search: url.search,
    hash: url.hash,
  };
  url.username = '';
  url.password = '';
  url.pathname = '';
  url.search = '';
  url.hash = '';
  parts.redacted = url.href;
  return parts;
});
process.stdout.write(JSON.stringify(results));
