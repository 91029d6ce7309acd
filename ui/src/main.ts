import { mount } from 'svelte';
import './app.css';
import AppShell from './components/AppShell.svelte';

const target = document.getElementById('app');
if (target) mount(AppShell, { target });
