import { mount } from 'svelte';
import '@xterm/xterm/css/xterm.css';
import 'uplot/dist/uPlot.min.css';
import './app.css';
import AppShell from './components/AppShell.svelte';

const target = document.getElementById('app');
if (target) mount(AppShell, { target });
