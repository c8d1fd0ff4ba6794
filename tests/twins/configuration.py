"""Configuration in plain Python (entry points through importlib.metadata)."""
import configparser
import logging
import os

import yaml

from tavik.utils.strings import typecast_str

from .fieldbag import NestedFieldBag

logger = logging.getLogger(__name__)


def iter_entry_points(group):
    from importlib.metadata import entry_points
    return iter(entry_points(group=group))


class Configuration(NestedFieldBag):
    def copy(self):
        return type(self)(self)

    def __setitem__(self, key, value):
        setitem = super().__setitem__
        setitem(key, typecast_str(value))

    def load_cfgs(self, *files):
        parser = configparser.ConfigParser(delimiters=("=",), comment_prefixes=("#",))
        loaded_files = parser.read(files)
        self.update(parser)
        self.pop(configparser.DEFAULTSECT)
        return loaded_files

    def load_yamls(self, *files):
        loaded = []
        for path in list(files):
            if os.path.isfile(path):
                with open(path, "r") as f:
                    update = self.update
                    update(yaml.safe_load(f))
                loaded.append(path)
        return tuple(loaded)

    def load_entrypoint(self, group):
        loaded = []
        for ep in iter_entry_points(group=group):
            try:
                update = self.update
                update(ep.load())
            except Exception:
                logger.exception("Failed to load configuration from entrypoint: " + str(ep.dist))
            else:
                loaded.append(ep)
        return loaded
