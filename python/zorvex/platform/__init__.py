"""zorvex.platform subpackage."""
