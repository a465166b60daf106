"""zorvex.model subpackage."""
