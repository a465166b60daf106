"""zorvex.dataset subpackage."""
