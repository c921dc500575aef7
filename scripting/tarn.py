"""A pure-Python stand-in for `tarn`, the module that Tarn builds into its embedded Python.

Inside GoldSim the library provides `tarn` itself and this file is never used (Tarn's own
module always wins, even if this file lies beside your script). Outside GoldSim, put this
folder on the path (beside your script, or with PYTHONPATH) and you can import your script
and call its function from a test. The stand-in has exactly the names of the library's module,
so a script that passes its tests here finds every name it uses in GoldSim too; what it
logged is in the module `tarn_stand_in` (tarn_stand_in.py, beside this file).
"""

from tarn_stand_in import DEBUG, ERROR, INFO, WARNING, error, log
