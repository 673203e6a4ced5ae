// The sequence-file reader and writer.
