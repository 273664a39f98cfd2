// Keeps the generated-messages library non-empty.
