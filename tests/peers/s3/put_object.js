'use strict';
// Puts one file into an S3 bucket with @aws-sdk/client-s3, an S3 client independent of ours.
//
// Usage: node put_object.js <endpoint url> <region> <key id> <secret> <bucket> <key> <file>
// Prints the object's ETag; exits non-zero with the error on standard error.
const fs = require('fs');
const { S3Client, PutObjectCommand } = require('@aws-sdk/client-s3');

async function main() {
  const [endpoint, region, accessKeyId, secretAccessKey, bucket, key, file] = process.argv.slice(2);
  if (file === undefined) throw new Error('usage: put_object.js <endpoint> <region> <key id> <secret> <bucket> <key> <file>');
  const client = new S3Client({
    endpoint, region, forcePathStyle: true, credentials: { accessKeyId, secretAccessKey },
    requestChecksumCalculation: 'WHEN_REQUIRED', maxAttempts: 1,
  });
  const out = await client.send(new PutObjectCommand({ Bucket: bucket, Key: key, Body: fs.readFileSync(file) }));
  process.stdout.write(`${out.ETag}\n`);
}

main().catch((e) => {
  process.stderr.write(`${e.name || 'Error'}: ${e.message}\n`);
  process.exit(1);
});
